// What analytics events report about the platform and the workflow: the source platform name and the persisted
// workflow identifiers (kept by the analytics subsystem). Any thread may call these.
#pragma once

#include <cstdint>
#include <string>

namespace QUILUtils {
namespace AnalyticsUtils {

enum WorkflowIdType : uint32_t {
  WORKFLOW_ID_TYPE_0 = 0,
  WORKFLOW_ID_TYPE_RENEWABLE = 1,  // the one a caller may ask to renew
};

// "Mac-ARM" on an Arm processor, "mac" otherwise (the names the analytics services know).
std::string GetSourcePlatform();

// The stored identifier of that kind; for kind 1 with `renew`, a new one replaces it first.
std::string GetWorkflowID(WorkflowIdType kind, bool renew);

}  // namespace AnalyticsUtils
}  // namespace QUILUtils
