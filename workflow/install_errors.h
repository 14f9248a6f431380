// The install workflow's error codes (foundation/install_error_codes.h) with the page's message key of each, and the
// sink through which the workflow's collaborators report an error: the detail text first, then the code.
//
//   sink.setErrorDetail("HARNLoadFailure");
//   sink.handleInstallError(install_errors::kGenericError, false);
//
// Thread rules: the key lookup from any thread; a sink is called from the thread of the step or thread that failed
// (WorkflowManager, the production sink, takes any). Ownership: the owner of a collaborator outlives its sink.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/install_error_codes.h"

namespace install_errors {

// The key a code without a key of its own shows.
inline constexpr char kGenericErrorKey[] = "InitErrorGeneric";

// The page's message key of a code; kGenericErrorKey for a code not listed. kIncompatibleOS chooses its key by the
// run (WorkflowManager::handleInstallError) and kProxyAuthenticationRequired is the proxy prompt when recoverable.
const char* PageKey(uint32_t code);
// The analytics name of a code: the event-tracking back end's name for it, else its decimal text.
std::string ErrorCodeName(uint32_t code);

}  // namespace install_errors

class InstallErrorSink {
 public:
  virtual ~InstallErrorSink() = default;
  // The error is reported to the page (or ends a silent run); recoverable errors offer the retry.
  virtual void handleInstallError(uint32_t errorCode, bool recoverable) = 0;
  // The detail that travels with the next report; an empty text leaves it.
  virtual void setErrorDetail(const std::string& detail) = 0;
};
