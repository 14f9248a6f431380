// WorkflowContext: what the install workflow reads and writes of the application context, and the components the
// context owns, as the workflow reaches them. The process entry's application context implements it and registers
// it once, before the workflow starts; the callbacks that libraries call without an object find the workflow
// through the registered context. A fake in workflow/fakes/.
//
// The application core's own view (locale, command-line option values, the child-process flag, the logger, the
// launch configuration, the proxy user name and password) is applicationContext(); this interface adds the rest:
// the quit flag, the role and mode flags, the install mode, the texts of the run, the screen-shown time, the
// temporary extraction folder, the late start of the message gateway and the owned components.
//
// Thread rules: every member from any thread; implementations guard their fields (the quit flag is atomic) and
// return copies. Ownership: the context owns the components it hands out, for the life of the workflow.
#pragma once

#include <cstdint>
#include <string>

#include "app/application_context_interface.h"

class AppletHost;
class AsyncProductInstallManager;
class CompatibilityCheck;
class PeerChannel;
class ProductsData;
class SurveyManager;
class TAVOUserProfile;
class WorkflowManager;
class WorkflowView;

// 0 normal, 1 ESD (the installer carries its own packages), 5 OEM-ESD.
enum class InstallMode : int { kNormal = 0, kEsd = 1, kOemEsd = 5 };

class WorkflowContext {
 public:
  // Flags of the application context besides the quit flag and the child-process flag.
  enum class Flag {
    kElevated,        // effective user id 0 at start, or the test workflow
    kRoot,            // the process runs with user id 0
    kTestWorkflow,    // the launch configuration's product code is "TEST"
    kTestSignIn,      // the test page asked for sign-in
    kSilent,          // "--mode" silent, or the updater's mode
    kUpdater,
    kSiblingProduct,  // product code "QRPK"; cleared by an install error of a managed component
    kRememberProxy,   // store the proxy credentials the user entered
  };

  // Texts of the run.
  enum class Text {
    kSignedInAccountId,
    kUserGuid,
    kUserServiceLevel,
    kUserServiceCode,
    kCountryCode,
    kAccessToken,
    kDeviceToken,
    kAudienceUserId,
    kClientId,
    kInstallHelperPipeName,
    kInstallHelper2PipeName,
    kWorkflowId,
    kInstallerWorkflowId,
    kSessionId,
    kEdtWorkflow,  // "false" unless the run is an EDT workflow
    kDesktopAppVersion,
    kPackageVersion,
    kMountedVolumePath,  // empty when the installer does not run from a disk image
    kDiskImagePath,
  };

  virtual ~WorkflowContext() = default;

  virtual ApplicationContextInterface& applicationContext() = 0;

  // The workflow thread and the gateway's reader run until the quit flag is set.
  virtual bool quitFlag() const = 0;
  virtual void setQuitFlag(bool quit) = 0;

  virtual bool flag(Flag which) const = 0;
  virtual void setFlag(Flag which, bool value) = 0;
  virtual InstallMode installMode() const = 0;

  virtual std::string text(Text which) const = 0;
  virtual void setText(Text which, const std::string& value) = 0;

  // The proxy credentials the user gave (read through applicationContext()).
  virtual void setProxyCredentials(const std::string& userName, const std::string& password) = 0;

  // Seconds since the epoch at which the current screen was shown.
  virtual int64_t screenShownTime() const = 0;
  virtual void setScreenShownTime(int64_t seconds) = 0;

  // The run's temporary extraction folder, made on first use.
  virtual std::string getTempExtractionPath() = 0;
  // Starts the message gateway now (in the interactive process: the elevated copy, after the user's consent);
  // false when that fails or is refused.
  virtual bool initMessageGateway() = 0;

  // Owned components.
  virtual WorkflowManager& workflowManager() = 0;
  virtual WorkflowView& viewMediator() = 0;
  virtual PeerChannel& messageGateway() = 0;
  virtual AppletHost& appletHost() = 0;
  virtual AsyncProductInstallManager& asyncProductInstallManager() = 0;
  virtual CompatibilityCheck& compatibilityCheck() = 0;
  virtual ProductsData& productsData() = 0;

  // ---- Components of the step machine's states --------------------------------------------------------------
  // The survey (services/survey_manager.h) and the sign-in client (services/tavo_user_profile.h).
  virtual SurveyManager& surveyManager() = 0;
  virtual TAVOUserProfile& userProfile() = 0;
};

// The process's workflow context (null until registered); registered once, before the workflow starts.
WorkflowContext* RegisteredWorkflowContext();
void RegisterWorkflowContext(WorkflowContext* context);
