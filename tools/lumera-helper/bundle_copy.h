// The copy root holds of the bundle a request names: what the helper runs, so that nothing the client's user can
// change is read by root after it was checked.
//
// The client's bundle is copied by a descriptor walk that follows no link and takes regular files and folders only,
// within CopyLimits, reading with the requesting peer's rights, into a fresh run folder (0700, root's) in the helper's
// root-only copies folder (`<root>/run/quil/helper-copies`). There the copy's manifest signature is verified (every
// file, the signer exactly the maker's), it must be the maker's installer (its bundle identifier) and the program
// asked for must be its executable; the program is then opened for running from its descriptor. The elevated
// copy's product installer library, when handed, is copied beside the bundle into "resources" with its signature
// (the elevated copy checks it when it loads it). The user's files are not read again afterwards.
//
// The copy lives as long as its object; the run folder's lock (platform/run_folder.h) says it is in use, so that
// RemoveLeftoverCopies, at the next helper's start, removes only the copies of helpers that have ended.
//
// Thread rules: one owner; no shared state. Logs: none; failures come back with their reason.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/code_signature.h"
#include "platform/program_identity.h"
#include "platform/unique_fd.h"
#include "platform/user_database.h"
#include "tools/lumera-helper/helper_requests.h"

namespace lumera_helper {

// The installer's bundle identifier (its Info.plist's CFBundleIdentifier).
inline constexpr char kInstallerBundleIdentifier[] = INSTALLER_BUNDLE_IDENTIFIER;

// The signer the maker signs its programs with, exactly.
inline constexpr char kMakerSignerName[] = "Morva Systems Incorporated";

// True for a valid signature whose signer is exactly the maker.
bool SignedByTheMaker(const platform::CodeSignatureResult& result);

// Bounds of one copy: the entries (folders and files) and the bytes of the bundle.
struct CopyLimits {
  size_t maxEntries = 4096;
  uint64_t maxBytes = uint64_t{1} << 30;
};

class BundleCopy {
 public:
  enum class Failure {
    kNotCopied,  // the bundle could not be had as it must be (a link, a device, too large, unreadable ...)
    kNotMakers,  // the copy is not the maker's installer, signed, with that program
  };

  // Copies the bundle of `start` (and the library it brings) as `reader` may read it (nullopt: as root) and checks
  // the copy. nullptr with `failure` and `reason` when it is not what may run; nothing is left behind then.
  static std::unique_ptr<BundleCopy> Make(const AllowedStart& start, const std::optional<platform::ConsoleUser>& reader,
                                          const CopyLimits& limits, Failure& failure, std::string& reason);
  ~BundleCopy();
  BundleCopy(const BundleCopy&) = delete;
  BundleCopy& operator=(const BundleCopy&) = delete;

  // The program to start: its path in the copy and the descriptor it is started from.
  const platform::ProgramFile& program() const { return program_; }
  // The run folder of the copy (the started program's application folder).
  const std::string& folder() const { return folder_; }

 private:
  BundleCopy() = default;

  platform::UniqueFd copies_;  // the copies folder
  std::string name_;           // the run folder's name in it
  std::string folder_;
  platform::UniqueFd lock_;    // held while the copy is in use
  platform::ProgramFile program_;
};

// The folder that holds the copies.
std::string CopiesFolder();

// Removes the copies left by helpers that have ended; the names removed.
std::vector<std::string> RemoveLeftoverCopies();

}  // namespace lumera_helper
