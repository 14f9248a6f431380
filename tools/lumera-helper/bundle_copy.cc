/*
 * Builds a root-held copy of a requested bundle, checks that copy and opens its program for
 * starting. Make runs in fixed stages: a locked run folder, the bundle, the optional library, the
 * signature and identity checks, and last the program's descriptor. The user's folders are opened
 * and read with the reader's rights, while the run folder is made and filled through descriptors
 * of the helper's own. The first stage that fails returns null, and the destructor of the
 * half-built object then clears the run folder.
 */
#include "tools/lumera-helper/bundle_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/code_signature.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/property_list.h"
#include "platform/run_folder.h"
#include "platform/user_identity.h"
#include "workflow/message_gateway_mac.h"

namespace lumera_helper {
namespace {

constexpr char kCopiesSubfolder[] = "helper-copies";
// Shared by Make, which names run folders with it, and RemoveLeftoverCopies, which recognises them
// by it; the two must stay in step.
constexpr char kCopyPrefix[] = "copy-";
constexpr char kInfoPlist[] = "/Contents/Info.plist";
constexpr char kExecutableFolder[] = "/Contents/MacOS/";
constexpr mode_t kResourcesMode = 0755;

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The folder `path` opened with `reader`'s rights: its components resolve as that user may resolve them.
platform::UniqueFd OpenAs(const std::optional<platform::ConsoleUser>& reader, const std::string& path) {
  // In force until the function returns. If the identity cannot be taken, nothing is opened, since
  // going on would use the helper's own rights; EPERM gives the caller's ErrnoText something to
  // report.
  platform::UserIdentityGuard guard(reader);
  if (!guard.ok()) {
    errno = EPERM;
    return platform::UniqueFd();
  }
  return platform::OpenFolder(path, true);
}

platform::TreeCopyOptions PlainCopy(const std::optional<platform::ConsoleUser>& reader, const CopyLimits& limits) {
  platform::TreeCopyOptions options;
  options.plainOnly = true;
  options.maxEntries = limits.maxEntries;
  options.maxBytes = limits.maxBytes;
  options.readAs = reader;
  // Refuses each attribute name, so no extended attribute of the user's files reaches the copy.
  options.copyAttribute = [](const char*) { return false; };
  // Nobody but root writes what root runs (set-id bits are dropped by every copy).
  options.permissionMask = 0755;
  options.keepTimes = false;
  return options;
}

}  // namespace

bool SignedByTheMaker(const platform::CodeSignatureResult& result) {
  // The empty check must come before front(). Just the first authority counts, compared whole, so
  // the maker's name further down the chain or inside a longer name is not enough.
  return result.status == platform::CodeSignatureStatus::kValid && !result.authorities.empty() &&
         result.authorities.front() == kMakerSignerName;
}

std::string CopiesFolder() { return platform::RootOnlyFolderPath(kCopiesSubfolder); }

std::unique_ptr<BundleCopy> BundleCopy::Make(const AllowedStart& start,
                                             const std::optional<platform::ConsoleUser>& reader,
                                             const CopyLimits& limits, Failure& failure, std::string& reason) {
  // Set ahead of each stage rather than at each return. It holds a value after success too, so a
  // caller has to test the returned pointer, not this.
  failure = Failure::kNotCopied;
  // Plain new, because std::make_unique cannot reach the private constructor.
  std::unique_ptr<BundleCopy> copy(new BundleCopy());
  const std::string copies = CopiesFolder();
  copy->copies_ = platform::OpenRootOnlyFolder(copies);
  if (!copy->copies_.valid()) {
    reason = ErrnoText(copies);
    return nullptr;
  }
  copy->name_ = kCopyPrefix + platform::RandomName();
  // A valid lock also tells the destructor that there is a folder to remove; until then it does
  // nothing.
  copy->lock_ = platform::CreateRunFolderAt(copy->copies_.get(), copy->name_);
  if (!copy->lock_.valid()) {
    reason = ErrnoText("a folder for the copy in " + copies);
    return nullptr;
  }
  copy->folder_ = copies + "/" + copy->name_;
  // From here on the destructor removes the run folder with whatever it holds.
  const platform::UniqueFd run = platform::OpenFolderAt(copy->copies_.get(), copy->name_);
  const platform::UniqueFd source = OpenAs(reader, start.bundleFolder);
  if (!run.valid() || !source.valid()) {
    reason = ErrnoText(run.valid() ? start.bundleFolder : copy->folder_);
    return nullptr;
  }
  const platform::TreeCopyOptions options = PlainCopy(reader, limits);
  std::string error;
  if (!platform::CopyTreeAt(source.get(), start.bundleName, run.get(), start.bundleName, options, &error)) {
    reason = "the bundle: " + error;
    return nullptr;
  }
  if (start.library) {
    const std::string name = kHarnLibraryName;
    // The library is looked up by its fixed name in the resources folder beside the bundle; the
    // path in start.library serves just as the switch and for the message.
    const platform::UniqueFd from = OpenAs(reader, start.bundleFolder + "/" + kEsdResourcesFolder);
    const platform::UniqueFd into = platform::MakeFoldersAt(run.get(), kEsdResourcesFolder, kResourcesMode);
    if (!from.valid() || !into.valid()) {
      reason = ErrnoText(*start.library);
      return nullptr;
    }
    const std::string signature = name + platform::kDetachedSignatureSuffix;
    struct stat signed_ {};
    bool hasSignature = false;
    {
      platform::UserIdentityGuard guard(reader);
      // A missing signature is no failure here. A link of that name is not followed and counts as
      // present, so it goes to the plain-only copy below.
      hasSignature = guard.ok() && fstatat(from.get(), signature.c_str(), &signed_, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (!platform::CopyTreeAt(from.get(), name, into.get(), name, options, &error) ||
        (hasSignature && !platform::CopyTreeAt(from.get(), signature, into.get(), signature, options, &error))) {
      reason = "the library: " + error;
      return nullptr;
    }
  }

  // What runs is what is checked, here where only root can change it.
  failure = Failure::kNotMakers;
  const std::string bundle = copy->folder_ + "/" + start.bundleName;
  const platform::CodeSignatureResult signature = platform::VerifyCodeSignature(bundle);
  if (!SignedByTheMaker(signature)) {
    // An empty detail is reported as another signer, which fits a valid signature whose first
    // authority is not the maker.
    reason = "the bundle is not signed by the maker: " +
             (signature.detail.empty() ? std::string("another signer") : signature.detail);
    return nullptr;
  }
  const std::optional<platform::PlistValue> info = platform::ReadPropertyListFile(bundle + kInfoPlist);
  // A missing key reads as "", which differs from the identifier, so an unreadable or incomplete
  // property list is refused like a wrong one.
  if (!info || info->FindString("CFBundleIdentifier").value_or("") != kInstallerBundleIdentifier) {
    reason = "the bundle is not the installer";
    return nullptr;
  }
  // Once this holds, the name joined into the program's path below is the one the verified bundle
  // itself declares.
  if (info->FindString("CFBundleExecutable").value_or("") != start.executable) {
    reason = "the program is not the bundle's executable";
    return nullptr;
  }
  failure = Failure::kNotCopied;
  copy->program_ = platform::OpenProgramFile(bundle + kExecutableFolder + start.executable);
  if (!copy->program_.ok()) {
    reason = copy->program_.reason;
    return nullptr;
  }
  return copy;
}

BundleCopy::~BundleCopy() {
  // The body runs before the members are destroyed, so the lock is still held and copies_ still
  // open while the tree is removed.
  if (!lock_.valid()) return;
  platform::RemoveTreeAt(copies_.get(), name_);
}

std::vector<std::string> RemoveLeftoverCopies() {
  // Folders in the copies folder without the prefix are not offered for removal.
  return platform::RemoveEndedRunFolders(CopiesFolder(), [](const std::string& name) {
    return name.rfind(kCopyPrefix, 0) == 0;
  });
}

}  // namespace lumera_helper
