// The host's side of the applet platform's core library "Core.so": where it lies, loading it through the verified
// loader, and its three entry points "initialize", "finalize" (looked up once, when it is loaded) and
// "processMessage" (looked up at each call), with the reply rule of the protocol (copy the reply, then call the free
// function the core set, once).
//
// Where: "/Core/Core.so" below the parent of the folder that holds the installer's bundle, then below the maker's
// shared "Morva Desktop Common" folder. A candidate that fails the signature check (unsigned, another signer,
// changed, a link, not a regular file) counts as absent: it is logged with the reason and the next one is tried.
//
// Log lines (through the application log hook, domain "ZEPHB", tag "LMIMMessageManager"): a refused candidate (40);
// "Unable to load core library at path '%s'" with the last path when none loads (50); a failed "initialize" or
// "finalize" (40, code "2"). Messages and replies are never logged.
//
// Thread rules: load, initialize, finalize and unload run on the owner's thread; processMessage may run on any
// thread while the library stays loaded. Ownership: owns the loaded library.
#pragma once

#include <string>
#include <vector>

#include "applet_host/sdk/message_struct.h"
#include "foundation/native_library.h"

class AppletCoreLibrary {
 public:
  AppletCoreLibrary() = default;
  ~AppletCoreLibrary() = default;
  AppletCoreLibrary(const AppletCoreLibrary&) = delete;
  AppletCoreLibrary& operator=(const AppletCoreLibrary&) = delete;

  // The places the core may lie, in the order they are tried (a folder that cannot be resolved is left out).
  static std::vector<std::string> CandidatePaths();

  // Loads the first candidate that passes the check; true also when already loaded.
  bool load();
  bool isLoaded() const { return library_.isLoaded(); }
  // The path the core was loaded from; the last one tried when none loaded.
  const std::string& path() const { return path_; }

  // The core's "initialize" with the XML and the record; true only when it answers 1. False (logged) when nothing
  // is loaded or the entry point is missing.
  bool initialize(const std::string& xml, VaskSDK::InitializationStructure* init);
  // The core's "processMessage" with the record, looked up now; its reply copied. "" when nothing is loaded, the
  // entry point is missing, the record is null or the reply is null.
  std::string processMessage(const VaskSDK::MessageStruct* message) const;
  // The core's "finalize" with ""; true only when it answers 1.
  bool finalize();
  // Closes the library; true when one was loaded.
  bool unload();

 private:
  QUILUtils::NativeLibrary library_;
  std::string path_;
  VaskSDK::InitializeEntryPoint initialize_ = nullptr;
  VaskSDK::FinalizeEntryPoint finalize_ = nullptr;
};
