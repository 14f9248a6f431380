#include <sys/xattr.h>

#include <atomic>
#include <cerrno>

#include "platform/extended_attributes.h"

namespace platform {
namespace {

constexpr char kUserNamespacePrefix[] = "user.";

class LinuxExtendedAttributes : public ExtendedAttributesService {
 public:
  XattrResult SetUserAttribute(const std::string& path, const std::string& name, const void* value,
                               size_t size) override {
    const std::string fullName = kUserNamespacePrefix + name;
    if (lsetxattr(path.c_str(), fullName.c_str(), value, size, 0) == 0) return XattrResult::kSet;
    switch (errno) {
      case ENOTSUP:  // the file system has no user attributes (same value as EOPNOTSUPP here)
      case E2BIG:    // larger than the file system takes for one value
      case ENOSPC:   // no room left in the file's attribute block
      case ERANGE:   // name or value beyond the file system's limits
      case EPERM:    // user attributes are not allowed on this kind of file (symbolic links)
        return XattrResult::kSkipped;
      default:
        return XattrResult::kFailed;
    }
  }
};

std::atomic<ExtendedAttributesService*> g_replacement{nullptr};

}  // namespace

XattrResult SetUserExtendedAttribute(const std::string& path, const std::string& name, const void* value,
                                     size_t size) {
  static LinuxExtendedAttributes linuxService;
  ExtendedAttributesService* service = g_replacement.load();
  return (service != nullptr ? service : &linuxService)->SetUserAttribute(path, name, value, size);
}

void SetExtendedAttributesServiceForTesting(ExtendedAttributesService* service) { g_replacement.store(service); }

}  // namespace platform
