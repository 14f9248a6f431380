// One dynamically loaded library (an ELF shared object loaded by path) and lookups of its symbols.
//
// Libraries that come from outside the installer's own executable (the product installer library, the applet
// platform's core, the identity library, the view-testing library) are loaded only through
// loadVerifiedLibraryWithPath: the file is copied once into sealed memory, the copy is checked against the
// detached signature beside the file (chain to the trust anchor, signer exactly the maker), and the copy is what
// is mapped. A file changed or swapped after the check is never run.
//
// Thread rules: not guarded; one owner loads, looks up and unloads. Ownership: the object owns the library handle
// (and the sealed copy behind a verified load) and closes it in its destructor.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace QUILUtils {

enum class VerifiedLoadResult {
  kLoaded,
  kNotFound,           // nothing at the path
  kNotVerified,        // not a regular file, unsigned, tampered or not signed up to the trust anchor
  kNotMakersSignature, // validly signed, but not by the maker
  kLoadFailed,         // verified, but the loader refused it
};

class NativeLibrary {
 public:
  NativeLibrary() = default;
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  // Loads with immediate binding of all symbols. True also when a library is already loaded (the path is then
  // ignored). For the project's own libraries only; see loadVerifiedLibraryWithPath.
  bool loadLibraryWithPath(const std::string& path);
  // Loads the file at path only when it carries the maker's valid signature, from a sealed copy of the bytes that
  // were checked. reason says why it failed (for logs); nothing is logged here. kLoaded also when a library is
  // already loaded (the path is then ignored).
  VerifiedLoadResult loadVerifiedLibraryWithPath(const std::string& path, std::string& reason);
  // The symbol's address; null when nothing is loaded or the symbol is missing.
  void* getMethodHandle(const char* symbol) const;
  bool isLoaded() const { return handle_ != nullptr; }
  // True when a loaded library was closed (the handle is then cleared).
  bool unloadLibrary();

 private:
  void* handle_ = nullptr;
  // The sealed copy a verified library was mapped from; its descriptor path is the library's name to the loader.
  platform::UniqueFd sealedCopy_;
};

}  // namespace QUILUtils
