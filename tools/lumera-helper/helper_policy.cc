/*
 * Builds the polkit policy text and its file name from a built-in template and the helper's
 * service name.
 */
#include "tools/lumera-helper/helper_policy.h"

#include "tools/lumera-helper/helper_policy_text.h"
#include "workflow/helper_tool_communicator.h"

namespace lumera_helper {
namespace {

constexpr char kPolicySuffix[] = ".policy";
constexpr char kHelperPathPlaceholder[] = "@HELPER_PATH@";

// The few characters a path may hold that XML text cannot hold as they are.
std::string XmlText(const std::string& text) {
  std::string out;
  // One pass over the input, so the ampersand that starts a replacement is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string HelperPolicyFileName() { return std::string(kHelperToolServiceName) + kPolicySuffix; }

std::string HelperPolicy(const std::string& helperPath) {
  std::string policy = kHelperPolicyTemplate;
  const size_t at = policy.find(kHelperPathPlaceholder);
  // sizeof counts the closing null, so 14 - 1 = 13 characters are replaced. A template without the
  // placeholder comes back unchanged.
  if (at != std::string::npos) policy.replace(at, sizeof kHelperPathPlaceholder - 1, XmlText(helperPath));
  return policy;
}

}  // namespace lumera_helper
