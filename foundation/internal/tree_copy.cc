/*
 * Copies a tree by opening the parent folders of both paths and handing the two descriptors, with
 * the last path components, to the platform layer's copier. This code only chooses the options and
 * words the error when a parent cannot be opened.
 */
#include "foundation/internal/tree_copy.h"

#include <cstring>

#include "platform/descriptor_walk.h"
#include "platform/user_identity.h"
#include "platform/unique_fd.h"

namespace QUILUtils::internal {
namespace {

// Extended attributes that stand for the macOS quarantine mark (as archive extraction stores it).
constexpr char kQuarantineAttribute[] = "user.com.apple.quarantine";

}  // namespace

bool CopyTree(const std::string& src, const std::string& dst, bool merge, std::string& error) {
  std::string srcName, dstName;
  platform::UniqueFd from = platform::OpenParentFolder(src, srcName);
  platform::UniqueFd to = platform::OpenParentFolder(dst, dstName);
  if (!from.valid() || !to.valid()) {
    error = "cannot open the folder of " + (from.valid() ? dst : src) + ": " + std::strerror(errno);
    return false;
  }
  platform::TreeCopyOptions options;
  options.merge = merge;
  // Only an elevated process can generally give files to other users, so owners are kept only
  // then.
  options.keepOwners = platform::IsElevated();
  // The filter answers true for attributes to copy.
  options.copyAttribute = [](const char* name) { return std::strcmp(name, kQuarantineAttribute) != 0; };
  return platform::CopyTreeAt(from.get(), srcName, to.get(), dstName, options, &error);
}

}  // namespace QUILUtils::internal
