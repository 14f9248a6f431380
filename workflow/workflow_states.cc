/*
 * Gives the state and screen codes the names used in the logs, and tells whether a number is a
 * state code at all. The two tables are built from the enumerators, each on the first call of its
 * accessor, and are only read afterwards. The state check looks the number up in the same table
 * that holds the names, so a state added to the enum but not to the builder would have no name and
 * would also fail the check.
 */
#include "workflow/workflow_states.h"

#include "foundation/shared_constants.h"

namespace {

std::map<uint32_t, std::string> MakeStateNames() {
  std::map<uint32_t, std::string> names;
  // The key is the whole code, step number and kind bits together: INSTALLING_MLM is stored under
  // 0x1706, not under its step 0x17. Two states with the same code would share one entry, and the
  // later name would replace the earlier.
  auto add = [&names](WorkflowState state, const char* name) { names[static_cast<uint32_t>(state)] = name; };
  add(WorkflowState::STATE_NONE, "STATE_NONE");
  add(WorkflowState::ACQUIRE_LOCKS, "ACQUIRE_LOCKS");
  add(WorkflowState::CHECK_GENERAL_SYSTEM_REQUIREMENTS, "CHECK_GENERAL_SYSTEM_REQUIREMENTS");
  add(WorkflowState::CHECK_FOR_PROXY, "CHECK_FOR_PROXY");
  add(WorkflowState::CHECK_FOR_NETWORK, "CHECK_FOR_NETWORK");
  add(WorkflowState::CHECK_PRODUCT_SYSTEM_REQUIREMENTS, "CHECK_PRODUCT_SYSTEM_REQUIREMENTS");
  add(WorkflowState::SHOW_WELCOME_SCREEN, "SHOW_WELCOME_SCREEN");
  add(WorkflowState::SHOWING_WELCOME_SCREEN, "SHOWING_WELCOME_SCREEN");
  add(WorkflowState::START_SIGNIN_WORKFLOW, "START_SIGNIN_WORKFLOW");
  add(WorkflowState::SHOWING_SIGNIN_SCREEN, "SHOWING_SIGNIN_SCREEN");
  add(WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN, "SHOWING_TYPE3_SIGNIN_SCREEN");
  add(WorkflowState::SIGNIN_COMPLETE, "SIGNIN_COMPLETE");
  add(WorkflowState::SHOW_SURVEY_SCREEN, "SHOW_SURVEY_SCREEN");
  add(WorkflowState::SHOWING_SURVEY_SCREEN, "SHOWING_SURVEY_SCREEN");
  add(WorkflowState::SURVEY_SCREEN_SHOWN, "SURVEY_SCREEN_SHOWN");
  add(WorkflowState::SHOW_PII_SCREEN, "SHOW_PII_SCREEN");
  add(WorkflowState::SHOWING_PII_SCREEN, "SHOWING_PII_SCREEN");
  add(WorkflowState::PII_SCREEN_SHOWN, "PII_SCREEN_SHOWN");
  add(WorkflowState::SHOW_MAIN_SCREEN, "SHOW_MAIN_SCREEN");
  add(WorkflowState::DOWNLOAD_MLM_APPLICATION_XML, "DOWNLOAD_MLM_APPLICATION_XML");
  add(WorkflowState::DOWNLOAD_AND_LOAD_HARN, "DOWNLOAD_AND_LOAD_HARN");
  add(WorkflowState::INSTALL_MLM, "INSTALL_MLM");
  add(WorkflowState::INSTALLING_MLM, "INSTALLING_MLM");
  add(WorkflowState::POST_MLM_INSTALL_ADMIN, "POST_MLM_INSTALL_ADMIN");
  add(WorkflowState::POST_MLM_INSTALL_PARENT, "POST_MLM_INSTALL_PARENT");
  add(WorkflowState::INSTALL_PRODUCT, "INSTALL_PRODUCT");
  add(WorkflowState::INSTALLING_PRODUCT, "INSTALLING_PRODUCT");
  add(WorkflowState::LAUNCH_PRODUCT_AND_MLM, "LAUNCH_PRODUCT_AND_MLM");
  add(WorkflowState::LAUNCH_ALREADY_INSTALLED_PRODUCT, "LAUNCH_ALREADY_INSTALLED_PRODUCT");
  add(WorkflowState::FATAL_ERROR_STATE, "FATAL_ERROR_STATE");
  add(WorkflowState::TERMINATE_BRIX, "TERMINATE_BRIX");
  return names;
}

std::map<uint32_t, std::string> MakeScreenNames() {
  std::map<uint32_t, std::string> names;
  // Screen codes have no kind bits; they run from 0 to 14 without a gap, so a plain upper bound
  // can check them.
  auto add = [&names](WorkflowScreen screen, const char* name) { names[static_cast<uint32_t>(screen)] = name; };
  add(WorkflowScreen::NO_SCREEN, "NO_SCREEN");
  add(WorkflowScreen::SPINNER_BEFORE_WELCOME_SCREEN, "SPINNER_BEFORE_WELCOME_SCREEN");
  add(WorkflowScreen::WELCOME_SCREEN, "WELCOME_SCREEN");
  add(WorkflowScreen::SPINNER_BETWEEN_WELCOME_POMO, "SPINNER_BETWEEN_WELCOME_POMO");
  add(WorkflowScreen::POMO_SCREEN, "POMO_SCREEN");
  add(WorkflowScreen::SPINNER_BEFORE_POMO_TYPE3, "SPINNER_BEFORE_POMO_TYPE3");
  add(WorkflowScreen::SPINNER_AFTER_POMO_TYPE3, "SPINNER_AFTER_POMO_TYPE3");
  add(WorkflowScreen::SPINNER_AFTER_POMO_SCREEN, "SPINNER_AFTER_POMO_SCREEN");
  add(WorkflowScreen::SPINNER_BEFORE_WEBSSO_POLLING_SCREEN, "SPINNER_BEFORE_WEBSSO_POLLING_SCREEN");
  add(WorkflowScreen::SPINNER_AFTER_WEBSSO_POLLING_SCREEN, "SPINNER_AFTER_WEBSSO_POLLING_SCREEN");
  add(WorkflowScreen::SURVEY_SCREEN, "SURVEY_SCREEN");
  add(WorkflowScreen::SPINNER_AFTER_SURVEY_SCREEN, "SPINNER_AFTER_SURVEY_SCREEN");
  add(WorkflowScreen::PII_SCREEN, "PII_SCREEN");
  add(WorkflowScreen::MAIN_SCREEN, "MAIN_SCREEN");
  add(WorkflowScreen::LAUNCH_SCREEN, "LAUNCH_SCREEN");
  return names;
}

}  // namespace

const std::map<uint32_t, std::string>& WorkflowStateNames() {
  // A local static is initialised once, even when several threads make the first call together,
  // and the returned reference stays valid until the process exits.
  static const std::map<uint32_t, std::string> names = MakeStateNames();
  return names;
}

const std::map<uint32_t, std::string>& WorkflowScreenNames() {
  static const std::map<uint32_t, std::string> names = MakeScreenNames();
  return names;
}

// A lookup and not a range check, because the codes have gaps: 0x0601 lies between two states and
// gives false, while 0 is STATE_NONE and gives true.
bool IsWorkflowState(uint32_t code) { return WorkflowStateNames().count(code) != 0; }
