/*
 * Installs the running program, its detached signature and its polkit action in root's folders,
 * leaving alone what already matches. InstallOwnCopy works in a fixed order: it reads its own
 * bytes, verifies them, then compares and writes the program, the signature and last the policy.
 * Nothing is written before the verification has passed. A failure part way keeps what was written
 * so far, and a later run starts again from the comparisons.
 */
#include "tools/lumera-helper/helper_blessing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/atomic_file_writer.h"
#include "platform/code_signature.h"
#include "platform/elevation.h"
#include "platform/exclusive_create.h"
#include "platform/file_bytes.h"
#include "platform/program_identity.h"
#include "platform/safe_open.h"
#include "tools/lumera-helper/bundle_copy.h"
#include "tools/lumera-helper/helper_actions.h"
#include "tools/lumera-helper/helper_policy.h"
#include "workflow/helper_tool_communicator.h"

namespace lumera_helper {
namespace {

// The shifts give bytes: 256 << 20 is 268435456, or 256 MiB. The limits bound how much is read
// into memory.
constexpr size_t kProgramLimit = size_t{256} << 20;
constexpr size_t kSignatureLimit = size_t{1} << 20;
constexpr mode_t kProgramMode = 0755;
constexpr mode_t kSignatureMode = 0644;
constexpr size_t kPolicyLimit = size_t{64} << 10;
constexpr mode_t kPolicyMode = 0644;

// The installed copy of `name` in the folder, when it is a regular file of root's.
std::string Installed(int dirFd, const std::string& name, size_t limit) {
  platform::SafeOpenOptions options;
  options.owner = 0;
  options.maxSize = static_cast<off_t>(limit);
  platform::UniqueFd fd = platform::OpenRegularFileAt(dirFd, name, options);
  std::string bytes;
  // A file that is absent, not root's or unreadable gives an empty string, which the callers
  // compare with the wanted bytes. The program is never empty, so such a copy of it counts as
  // differing and is written anew.
  if (!fd.valid() || !platform::ReadAtMost(fd.get(), limit, bytes)) return {};
  return bytes;
}

}  // namespace

BlessOutcome InstallOwnCopy(std::string& reason) {
  platform::ProgramFile self = platform::OpenProcessExecutable(getpid());
  std::string program;
  if (!self.ok() || !platform::ReadAtMost(self.fd.get(), kProgramLimit, program) || program.empty()) {
    reason = self.ok() ? "the running program cannot be read" : self.reason;
    return BlessOutcome::kFailed;
  }
  std::string signature;
  const std::string signaturePath = self.path + platform::kDetachedSignatureSuffix;
  // Once a detached signature has been read, it decides alone: if it does not verify, the check by
  // path below is not tried.
  if (platform::ReadFileBytesSafely(signaturePath, signature, kSignatureLimit)) {
    if (!SignedByTheMaker(platform::VerifyDetachedSignature(program, signature))) {
      reason = "the running program's signature does not verify with the maker as signer";
      return BlessOutcome::kNotSigned;
    }
  } else if (!SignedByMaker(self.path, reason) || !platform::StillNamedBy(self.fd.get(), self.path)) {
    // This check went by path while the bytes came through the descriptor, so it counts only if
    // the path still names that same file.
    reason = "the running program does not verify with the maker as signer: " + reason;
    return BlessOutcome::kNotSigned;
  }

  const std::string folder = platform::HelperInstallFolder();
  platform::UniqueFd dir = platform::OpenRootOnlyFolder(folder);
  if (!dir.valid()) {
    reason = folder + ": " + std::strerror(errno);
    return BlessOutcome::kFailed;
  }
  const std::string name = kHelperToolServiceName;
  const std::string signatureName = name + platform::kDetachedSignatureSuffix;
  bool installed = false;
  // Without a detached signature both sides of the second comparison are empty when no signature
  // file is installed, so that counts as a match. If either file differs, both are brought up to
  // date.
  if (Installed(dir.get(), name, kProgramLimit) != program ||
      Installed(dir.get(), signatureName, kSignatureLimit) != signature) {
    std::string error;
    if (!platform::WriteFileAtomicallyAt(dir.get(), name, program, kProgramMode, &error) ||
        fchmodat(dir.get(), name.c_str(), kProgramMode, 0) != 0) {
      // An empty `error` means the write worked and fchmodat failed, so errno holds the cause.
      reason = error.empty() ? std::strerror(errno) : error;
      return BlessOutcome::kFailed;
    }
    // A signature left from an earlier program would not belong to the bytes just written.
    if (signature.empty()) {
      unlinkat(dir.get(), signatureName.c_str(), 0);
    } else if (!platform::WriteFileAtomicallyAt(dir.get(), signatureName, signature, kSignatureMode, &error)) {
      reason = error;
      return BlessOutcome::kFailed;
    }
    installed = true;
  }

  // The polkit action whose exec.path is the copy just checked, so that pkexec's prompt for it names the installer.
  const std::string actions = platform::PolkitActionsFolder();
  platform::UniqueFd actionsDir = platform::OpenRootOnlyFolder(actions);
  if (!actionsDir.valid()) {
    reason = actions + ": " + std::strerror(errno);
    return BlessOutcome::kFailed;
  }
  const std::string policyName = HelperPolicyFileName();
  const std::string policy = HelperPolicy(folder + "/" + name);
  // Compared on its own, so a changed policy text is written even when the program already
  // matches; that alone makes the outcome kInstalled.
  if (Installed(actionsDir.get(), policyName, kPolicyLimit) != policy) {
    std::string error;
    if (!platform::WriteFileAtomicallyAt(actionsDir.get(), policyName, policy, kPolicyMode, &error) ||
        fchmodat(actionsDir.get(), policyName.c_str(), kPolicyMode, 0) != 0) {
      reason = actions + "/" + policyName + ": " + (error.empty() ? std::strerror(errno) : error);
      return BlessOutcome::kFailed;
    }
    installed = true;
  }
  return installed ? BlessOutcome::kInstalled : BlessOutcome::kAlreadyInstalled;
}

}  // namespace lumera_helper
