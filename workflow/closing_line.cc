/*
 * Builds the newline-ended line that reports how a run ended; the interactive form falls back on
 * the silent ones when it has no product name or only a numeric error.
 */
#include "workflow/closing_line.h"

#include "workflow/install_errors.h"

namespace closing_line {
namespace {

constexpr char kIsInstalled[] = " is installed.";
constexpr char kIsAlreadyInstalled[] = " is already installed.";
constexpr char kTheProduct[] = "The product";
constexpr char kInstallationCancelled[] = "Installation cancelled with error code: ";
constexpr char kLineEnd[] = "\n";

}  // namespace

std::string SilentSuccessLine() { return std::string(kInstallationSuccessful) + kLineEnd; }

std::string SilentFailureLine(uint32_t errorCode) {
  return kInstallationFailed + std::to_string(errorCode) + kLineEnd;
}

std::string InteractiveClosingLine(const InteractiveRunEnd& end) {
  using Outcome = InteractiveRunEnd::Outcome;
  switch (end.outcome) {
    case Outcome::kInstalled:
      if (end.productName.empty()) return SilentSuccessLine();
      return std::string(kInstallationSuccessful) + " " + end.productName + kIsInstalled + kLineEnd;
    case Outcome::kAlreadyInstalled:
      return (end.productName.empty() ? std::string(kTheProduct) : end.productName) + kIsAlreadyInstalled + kLineEnd;
    case Outcome::kEnded:
      // Leaves the switch for the error choices below, which the two installed outcomes never
      // reach.
      break;
  }
  // The text wins over the number, so a code given in both forms is printed as the text has it.
  if (!end.errorCodeText.empty()) return kInstallationFailed + end.errorCodeText + kLineEnd;
  // Both excluded codes go on to the cancel line, so an ended run without an error is reported as
  // cancelled, not as failed with the no-error code.
  if (end.errorCode != install_errors::kNoError && end.errorCode != install_errors::kCancelledByUser) {
    return SilentFailureLine(end.errorCode);
  }
  // A quit ends the run with the cancel code whatever the record held before (a quit from an alert clears it).
  return kInstallationCancelled + std::to_string(install_errors::kCancelledByUser) + kLineEnd;
}

}  // namespace closing_line
