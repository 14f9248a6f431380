// What analytics events report about the platform and the workflow: the source platform name and the persisted
// workflow identifiers (kept by the analytics subsystem). Any thread may call these.
#pragma once

#include <string>

#include "analytics/workflow_id_type.h"

namespace QUILUtils {
namespace AnalyticsUtils {

// "Linux-ARM" on an Arm processor, "linux" otherwise: the system this runs on, named truthfully.
std::string GetSourcePlatform();

// The stored identifier of that kind; for kind 1 with `renew`, a new one replaces it first.
std::string GetWorkflowID(WorkflowIdType kind, bool renew);

}  // namespace AnalyticsUtils
}  // namespace QUILUtils
