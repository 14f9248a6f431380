#include "platform/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/safe_open.h"

namespace platform {
namespace {

// A signature is a few kilobytes; anything far larger is not one.
constexpr size_t kSignatureMaxBytes = size_t{1} << 20;
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// The longest memfd name the kernel takes (NAME_MAX less its "memfd:" prefix).
constexpr size_t kMaxCopyNameLength = 249;
constexpr char kAnonymousCopyName[] = "verified-copy";

// The copy carries the path it was made from, so that the process's maps and a loaded module can tell where the
// bytes came from; a path too long for the name leaves the copy anonymous.
const char* CopyName(const std::string& path) {
  return path.size() <= kMaxCopyNameLength ? path.c_str() : kAnonymousCopyName;
}

SealedCopy Failed(CodeSignatureStatus status, std::string reason) {
  SealedCopy copy;
  copy.signature.status = status;
  copy.signature.detail = reason;
  copy.reason = std::move(reason);
  return copy;
}

// 0, or the errno of the failure with reason set.
int ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out, std::string& reason) {
  SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.maxSize = static_cast<off_t>(maxBytes);
  UniqueFd fd = OpenRegularFile(path, options);
  if (!fd.valid()) {
    const int error = errno;
    reason = "cannot open " + path + ": " + std::strerror(error);
    return error != 0 ? error : EINVAL;
  }
  if (!ReadAtMost(fd.get(), maxBytes, out)) {
    reason = "cannot read " + path;
    return EIO;
  }
  return 0;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

SealedCopy MakeVerifiedSealedCopy(const std::string& path, size_t maxBytes) {
  std::string reason;
  std::string bytes;
  const int error = ReadRegularFile(path, maxBytes, bytes, reason);
  if (error != 0) {
    return Failed(error == ENOENT ? CodeSignatureStatus::kNotFound : CodeSignatureStatus::kUnsigned, reason);
  }
  std::string signature;
  if (ReadRegularFile(path + kDetachedSignatureSuffix, kSignatureMaxBytes, signature, reason) != 0) {
    return Failed(CodeSignatureStatus::kUnsigned, "no signature: " + reason);
  }

  UniqueFd memory(memfd_create(CopyName(path), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory.valid() || !WriteAll(memory.get(), bytes) || fcntl(memory.get(), F_ADD_SEALS, kSeals) != 0) {
    return Failed(CodeSignatureStatus::kUnsigned, std::string("cannot make a sealed copy: ") + std::strerror(errno));
  }
  // The bytes checked are those just written to the sealed copy.
  SealedCopy copy;
  copy.signature = VerifyDetachedSignature(bytes, signature);
  if (copy.signature.status != CodeSignatureStatus::kValid) {
    copy.reason = copy.signature.detail;
    return copy;
  }
  copy.fd = std::move(memory);
  return copy;
}

std::string OwnDescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace platform
