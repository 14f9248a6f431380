// Extended attributes in the user namespace: how resource-fork companions from archives ("._name") reach the files
// they belong to. A name "com.example.tag" is stored as "user.com.example.tag". Where the file system does not take
// user attributes (no support, value too large, a symbolic link), the attribute is skipped, not failed.
//
// Thread rules: SetUserExtendedAttribute may be called from any thread. The service is replaced (tests) before other
// threads use it; the replacement is not owned.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

enum class XattrResult {
  kSet,      // the attribute is on the file
  kSkipped,  // the file system does not take it; nothing changed
  kFailed,   // any other error (missing file, no permission)
};

class ExtendedAttributesService {
 public:
  virtual ~ExtendedAttributesService() = default;
  // Sets "user." + name on path itself (a final symbolic link is not followed).
  virtual XattrResult SetUserAttribute(const std::string& path, const std::string& name, const void* value,
                                       size_t size) = 0;
};

XattrResult SetUserExtendedAttribute(const std::string& path, const std::string& name, const void* value,
                                     size_t size);

// The service behind SetUserExtendedAttribute; nullptr restores the Linux one.
void SetExtendedAttributesServiceForTesting(ExtendedAttributesService* service);

}  // namespace platform
