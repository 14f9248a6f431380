// The kinds of workflow id: 0 the workflow id (also the default device and session id of events), 1 the
// installer workflow id, which a caller may ask to renew.
#pragma once

#include <cstdint>

namespace QUILUtils {
namespace AnalyticsUtils {

enum WorkflowIdType : uint32_t {
  WORKFLOW_ID_TYPE_0 = 0,
  WORKFLOW_ID_TYPE_RENEWABLE = 1,
};

}  // namespace AnalyticsUtils
}  // namespace QUILUtils
