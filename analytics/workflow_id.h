// Persisted workflow identifiers: one small file per kind in the user's maker folder (PATH_USER_MAKER_QUIL), each
// holding "{" + GUID + "}" (38 characters). Fetching makes and stores one when none is stored; removing it makes
// the next fetch of that kind start a new one.
//
// Thread rules: any thread; fetch and remove of this process serialise on one lock. A file that the elevated
// process creates is given to the console user.
#pragma once

#include <cstdint>
#include <string>

namespace AnalyticsFramework {

using WorkflowIdType = uint32_t;

// The identifier of that kind: the first 38 characters of its file when it holds at least 38, else a new one (stored
// when possible). Never fails towards the caller.
std::string fetchWorkflowID(WorkflowIdType kind);

// True when nothing was stored or the stored identifier was deleted.
bool removeWorkflowID(WorkflowIdType kind);

}  // namespace AnalyticsFramework
