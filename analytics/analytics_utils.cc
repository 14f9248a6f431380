/*
 * Names the source platform by processor architecture and hands out workflow identifiers, renewing
 * one on request by removing it before it is fetched.
 */
#include "analytics/analytics_utils.h"

#include "analytics/workflow_id.h"
#include "foundation/os_utils.h"

namespace QUILUtils {
namespace AnalyticsUtils {
namespace {

constexpr char kArmSuffix[] = "-ARM";

}  // namespace

std::string GetSourcePlatform() {
  // Preset because the call's result is not checked.
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCH_INTEL;
  OSUtils::GetCurrentOSArchitecture(architecture);
  return architecture == OSUtils::OS_ARCH_ARM ? std::string(OSUtils::kOSDisplayName) + kArmSuffix
                                              : std::string(OSUtils::kOSTypeName);
}

std::string GetWorkflowID(WorkflowIdType kind, bool renew) {
  // For other kinds renew has no effect, and the stored identifier is fetched.
  if (kind == WORKFLOW_ID_TYPE_RENEWABLE && renew) AnalyticsFramework::removeWorkflowID(kind);
  return AnalyticsFramework::fetchWorkflowID(kind);
}

}  // namespace AnalyticsUtils
}  // namespace QUILUtils
