// What the installer's two event wrappers read of the rest of the installer (the application context, the sign-in
// client, the launch configuration, the workflow manager and the view mediator), given as values through one
// interface, so that analytics/ includes none of those folders. The application core implements it and installs it
// during pre-initialisation, before the first QELTWrapper::getInstance / RavixWrapper::getInstance.
//
// While none is installed every text is empty, every flag false, every number 0 and there is no logger.
//
// Thread rules: every getter may be called from any thread at any time and returns a copy. The installed context
// is set before the wrappers are used and stays installed while they live. Ownership: the installer keeps the
// context alive while it is installed (a shared pointer is held here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A copy of the workflow's shared record, with the names the workflow's tables give for its screen and state.
struct InstallerWorkflowSnapshot {
  int32_t screen = 0;             // 0 NO_SCREEN ... 13 MAIN_SCREEN, 14 LAUNCH_SCREEN
  int32_t state = 0;              // workflow state code
  std::string screenName;         // from the screen-name table; empty for a code it lacks
  std::string stateName;          // from the state-name table; empty for a code it lacks
  std::string messageKey;         // message key of the current error; empty when none
  std::string detailText;         // detail of the current error; empty when none
  int32_t minutesLeftMin = 0;     // lower estimate of the minutes left
  int32_t minutesLeftMax = 0;     // upper estimate
  int32_t installProgress = 0;    // install progress
  int64_t screenSetTime = 0;      // seconds since 1970 at which the current screen was set
};

class InstallerAnalyticsContext {
 public:
  virtual ~InstallerAnalyticsContext() = default;

  // Application context.
  virtual void* logger() const { return nullptr; }  // a quil::AbstractLogger*, handed to the back ends
  virtual std::string locale() const { return {}; }              // user-interface locale, e.g. "en_US"
  virtual std::string sessionId() const { return {}; }
  virtual std::string workflowId() const { return {}; }          // "--workflowId"
  virtual std::string installerWorkflowId() const { return {}; } // "--brixInstallerWorkflowID"
  virtual std::string edtWorkflow() const { return {}; }         // "true" in an EDT run
  virtual std::string desktopAppVersion() const { return {}; }   // version being installed; empty until known
  virtual std::string userGuid() const { return {}; }            // the signed-in user's GUID
  virtual bool isSilent() const { return false; }

  // Sign-in client.
  virtual std::string userId() const { return {}; }
  virtual std::string countryCode() const { return {}; }
  virtual std::string orgIdsJoined() const { return {}; }
  virtual std::string serviceLevel() const { return {}; }
  virtual std::string serviceCode() const { return {}; }
  virtual std::string installerClientId() const { return {}; }

  // Launch configuration.
  virtual std::string sapCode() const { return {}; }
  virtual std::string productName() const { return {}; }
  virtual std::string component() const { return {}; }
  virtual std::string visitorGuid() const { return {}; }
  virtual std::string campaignId() const { return {}; }
  virtual std::string variationId() const { return {}; }
  virtual std::string contextParams() const { return {}; }        // "contextParams", flattened
  virtual std::string contextParamsString() const { return {}; }  // "context_params"
  virtual bool isStageEnvironment() const { return false; }
  // The context GUID, made and stored when absent; createdFlag "true" when the installer made it, else "false".
  virtual std::string getOrCreateContextGuid(std::string& createdFlag) const {
    createdFlag.clear();
    return {};
  }
  virtual bool isTestFlagSet(const std::string& /*flag*/, bool /*enUsOnly*/) const { return false; }

  // Workflow manager.
  virtual int32_t currentScreen() const { return 0; }
  virtual InstallerWorkflowSnapshot workflowSnapshot() const { return {}; }
  virtual bool installHelperConnected() const { return false; }

  // View mediator.
  virtual bool showSSOInfo() const { return false; }
  virtual bool socialSignIn() const { return false; }
};

// Installs the context (null: none); returns the previous one.
std::shared_ptr<InstallerAnalyticsContext> SetInstallerAnalyticsContext(
    std::shared_ptr<InstallerAnalyticsContext> context);
// The installed context, or one that answers empty, false and 0. Never null.
std::shared_ptr<const InstallerAnalyticsContext> GetInstallerAnalyticsContext();
