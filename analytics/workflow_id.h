// Workflow ids that stay the same across runs for one machine and user: one small file per kind in the maker's
// "QUIL" folder of the console user (kind 0 "temp_brix_wid", kind 1 "temp_ins_brix_wid"), holding
// "{" + upper-case GUID + "}" (38 characters). A missing or shorter file is replaced by a new id. Other kinds have
// no file: each fetch gives a new id, and removing deletes nothing.
//
// Thread rules: any thread; fetch and remove of this process serialise on one lock. The elevated process works in
// the folder with the console user's rights only (platform::UserIdentityGuard): what it makes there is the user's,
// and a planted link reaches nothing the user could not. New files are mode 0600.
#pragma once

#include <string>

#include "analytics/workflow_id_type.h"

namespace AnalyticsFramework {

// The file of that kind (the folders made when missing); the folder itself for kinds without a file; "" when
// the folder cannot be had.
std::string getWorkflowIDfilePath(QUILUtils::AnalyticsUtils::WorkflowIdType kind);

// The stored id of that kind, else a new one (stored when possible). Never fails towards the caller.
std::string fetchWorkflowID(QUILUtils::AnalyticsUtils::WorkflowIdType kind);

// True when nothing was stored or the stored id was deleted.
bool removeWorkflowID(QUILUtils::AnalyticsUtils::WorkflowIdType kind);

}  // namespace AnalyticsFramework
