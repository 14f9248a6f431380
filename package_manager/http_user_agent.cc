#include "package_manager/http_user_agent.h"

#include "foundation/os_utils.h"

namespace morva::Lumera {
namespace {

constexpr char kProduct[] = "Lumera/";
constexpr char kVersion[] = "5.3.0.144";
constexpr char kPlatform[] = "Mac";

}  // namespace

std::string HTTPUserAgent::getHTTPUserAgentForGLIM() {
  QUILUtils::OSUtils::OSVersion version;
  QUILUtils::OSUtils::GetCurrentOSVersion(version);
  return std::string(kProduct) + kVersion + "/" + kPlatform + "-" + std::to_string(version.major) + "." +
         std::to_string(version.minor);
}

}  // namespace morva::Lumera
