// The install workflow's vocabulary: the state codes and what their kind bits mean, the screen codes, the UI
// action codes and the install control codes, with the names the logs use.
//
// A state code's high byte is the step number; its low byte holds three independent bits: kUserProcessStep (skipped
// by the elevated child, performed by every other process), kElevatedStep (performed only by an elevated process)
// and kWaitingState (no work is performed; another party moves the machine on). A code with none of them is
// performed by every process.
//
// Thread rules: immutable tables; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum class WorkflowState : uint32_t {
  STATE_NONE = 0x0000,
  ACQUIRE_LOCKS = 0x0101,
  CHECK_GENERAL_SYSTEM_REQUIREMENTS = 0x0201,
  CHECK_FOR_PROXY = 0x0301,
  CHECK_FOR_NETWORK = 0x0401,
  CHECK_PRODUCT_SYSTEM_REQUIREMENTS = 0x0501,
  SHOW_WELCOME_SCREEN = 0x0701,
  SHOWING_WELCOME_SCREEN = 0x0805,
  START_SIGNIN_WORKFLOW = 0x0901,
  SHOWING_SIGNIN_SCREEN = 0x0A05,
  SHOWING_TYPE3_SIGNIN_SCREEN = 0x0B05,
  SIGNIN_COMPLETE = 0x0C01,
  SHOW_SURVEY_SCREEN = 0x0D01,
  SHOWING_SURVEY_SCREEN = 0x0E05,
  SURVEY_SCREEN_SHOWN = 0x0F01,
  SHOW_PII_SCREEN = 0x1001,
  SHOWING_PII_SCREEN = 0x1105,
  PII_SCREEN_SHOWN = 0x1201,
  SHOW_MAIN_SCREEN = 0x1301,
  DOWNLOAD_MLM_APPLICATION_XML = 0x1402,
  DOWNLOAD_AND_LOAD_HARN = 0x1502,
  INSTALL_MLM = 0x1602,
  INSTALLING_MLM = 0x1706,
  POST_MLM_INSTALL_ADMIN = 0x1802,
  POST_MLM_INSTALL_PARENT = 0x1901,
  INSTALL_PRODUCT = 0x1A01,
  INSTALLING_PRODUCT = 0x1B05,
  LAUNCH_PRODUCT_AND_MLM = 0x1C01,
  LAUNCH_ALREADY_INSTALLED_PRODUCT = 0x1D01,
  FATAL_ERROR_STATE = 0x1E00,
  TERMINATE_BRIX = 0x1F00,
};

// The kind bits of a state code's low byte.
inline constexpr uint32_t kUserProcessStep = 0x01;
inline constexpr uint32_t kElevatedStep = 0x02;
inline constexpr uint32_t kWaitingState = 0x04;

inline constexpr bool HasKind(WorkflowState state, uint32_t kindBit) {
  return (static_cast<uint32_t>(state) & kindBit) != 0;
}

// What the page shows at the moment.
enum class WorkflowScreen : uint32_t {
  NO_SCREEN = 0,
  SPINNER_BEFORE_WELCOME_SCREEN = 1,
  WELCOME_SCREEN = 2,
  SPINNER_BETWEEN_WELCOME_POMO = 3,
  POMO_SCREEN = 4,
  SPINNER_BEFORE_POMO_TYPE3 = 5,
  SPINNER_AFTER_POMO_TYPE3 = 6,
  SPINNER_AFTER_POMO_SCREEN = 7,
  SPINNER_BEFORE_WEBSSO_POLLING_SCREEN = 8,
  SPINNER_AFTER_WEBSSO_POLLING_SCREEN = 9,
  SURVEY_SCREEN = 10,
  SPINNER_AFTER_SURVEY_SCREEN = 11,
  PII_SCREEN = 12,
  MAIN_SCREEN = 13,
  LAUNCH_SCREEN = 14,
};

// The user's pending action, executed at the top of the next step. 2 is never produced; 2 and codes above
// kAlertShown are cleared and ignored.
enum class UIAction : uint32_t {
  kNone = 0,
  kProxyCredentialsEntered = 1,
  kRetry = 3,
  kCancel = 4,
  kQuitConfirmed = 5,
  kQuitDeclined = 6,
  kLocationRetry = 7,
  kAlertShown = 8,  // an error or question is on screen: the step machine waits for the user
};

// The user's answer for the product installer library while it runs, read and reset by its progress callback.
enum class InstallControl : uint32_t {
  kNone = 0,
  kDownloadStarted = 1,
  kAwaitingDecision = 2,
  kQuitDeclined = 3,
  kQuitConfirmed = 4,
  kRetry = 5,
  kDownloadFinished = 6,
};

// The highest codes a record may carry (a received record with a larger one is not a record of ours).
inline constexpr uint32_t kLastUIActionCode = static_cast<uint32_t>(UIAction::kAlertShown);
inline constexpr uint32_t kLastInstallControlCode = static_cast<uint32_t>(InstallControl::kDownloadFinished);
inline constexpr uint32_t kLastScreenCode = static_cast<uint32_t>(WorkflowScreen::LAUNCH_SCREEN);

// The 31 states by code, with their log names ("ACQUIRE_LOCKS", ...).
const std::map<uint32_t, std::string>& WorkflowStateNames();
// The 15 screens by code, with their log names ("NO_SCREEN", ...).
const std::map<uint32_t, std::string>& WorkflowScreenNames();
// True for one of the 31 state codes.
bool IsWorkflowState(uint32_t code);
