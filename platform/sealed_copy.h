// A file's bytes copied once into sealed anonymous memory (a memfd that can no longer be written, grown or
// shrunk) and checked there against the detached signature beside the file. Loading code from the copy means
// that what was checked is what runs: a file swapped or rewritten after the check changes nothing.
//
// The file is opened without following a link at its last component and must be a regular file of bounded size;
// "<path>.p7s" is read the same way. The signature is checked up to the trust anchors of platform/code_signature.h;
// who the signer must be is the caller's decision (the outcome carries the authority chain). The memfd is named
// after the path it was copied from (when the path fits a memfd name), so "/proc/self/fd/<fd>" reads
// "/memfd:<path> (deleted)": a module mapped from the copy can find the folder it was installed in.
//
// Thread rules: no shared state; any thread. Ownership: the outcome owns the memfd.
#pragma once

#include <cstddef>
#include <string>

#include "platform/code_signature.h"
#include "platform/unique_fd.h"

namespace platform {

// The largest file copied.
inline constexpr size_t kSealedCopyMaxBytes = size_t{256} << 20;

struct SealedCopy {
  UniqueFd fd;                    // the sealed memfd; valid only when the signature is valid
  CodeSignatureResult signature;  // kValid with the authorities, or why it failed
  std::string reason;             // for logs, empty when valid
  bool ok() const { return fd.valid() && signature.status == CodeSignatureStatus::kValid; }
};

// Copies the file at path into a sealed memfd and verifies the copy against "<path>.p7s".
SealedCopy MakeVerifiedSealedCopy(const std::string& path, size_t maxBytes = kSealedCopyMaxBytes);

// The path through which the process itself reaches an open descriptor ("/proc/self/fd/<fd>"), for loaders that
// take a path.
std::string OwnDescriptorPath(int fd);

}  // namespace platform
