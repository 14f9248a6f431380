// ApplicationContext: the process-wide object that every subsystem reaches through getInstance(). It owns the
// command line, the launch configuration, the log and the long-lived components, holds the run-mode flags and
// the values that the interactive process and its elevated child share, and carries out the start-up steps that
// the process entry calls in order: construction, preInitialize, initialize, startWorkflow, shutdown.
//
// The components of the subsystems are pointers to their own types, made and destroyed through the installed
// ApplicationServices (installer/application_services.h); the application core's catalogue and compatibility check
// are made here. The context registers itself as the process's ApplicationContextInterface.
//
// Thread rules: getInstance may be called from any thread; the instance is made on the main thread by the process
// entry before other threads exist. The flags and texts are written during start-up on the main thread and read
// by other threads afterwards; quitRequested is atomic. getTempExtractionPath runs under a lock of its own. After
// shutdown getInstance answers null (tests: resetForTesting). Ownership: the context owns everything it makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "app/proxy_credentials.h"
#include "foundation/command_line_parser.h"
#include "foundation/installer_version.h"
#include "foundation/quil_logger.h"
#include "foundation/tagged_log.h"
#include "platform/unique_fd.h"

namespace quil {
class LogTargetDefault;
class Logger;
}  // namespace quil

class ApplicationServices;
class CompatibilityCheck;
class ProductsData;
class WorkflowManager;
class MessageGateway;
class SurveyManager;
class ViewMediatorBase;
class LMIMMessageManager;
class PersonalizedCarouselManager;
class AsyncProductInstallManager;
class TAVOUserProfile;

class ApplicationContext {
 public:
  // The application version shown in the log's banners.
  static constexpr char kApplicationVersion[] = QUIL_INSTALLER_VERSION;
  // Workflow state codes the application core uses.
  static constexpr uint32_t kStartSignInWorkflowState = 0x0901;  // START_SIGNIN_WORKFLOW
  static constexpr uint32_t kTerminatingState = 0x1F00;

  // The instance, made on first call; null once shutdown has run.
  static ApplicationContext* getInstance();
  // Sets quitRequested, destroys the instance and leaves the process without one. Safe to call again.
  static void shutdown();

  bool preInitialize(int argc, char** argv);
  bool initialize(int argc, char** argv);
  bool initMessageGateway();
  bool startWorkflow();
  // The run's temporary extraction folder, made on first call (exclusively, 0700, a run folder whose lock this
  // process holds for its life: platform/run_folder.h); "" when it cannot be made, and the next call tries again.
  static std::string getTempExtractionPath();
  // Removes the temporary extraction folders that runs of this user left when they ended without removing them
  // (killed), as the process starts.
  void removeTempFoldersOfEndedRuns();
  // The version of the installed desktop application, as its product installer library reports it.
  bool getInstalledApplicationVersion(std::string& version);

  // The launch data embedded in the installer's disk image, and the signed configuration.
  bool getEmbeddedData(std::string& out);
  bool readEmbeddedDataFromDmg(std::string& out);
  bool getSelfDmgPath(const std::string& sourcePath, std::string& imagePath, std::string& volumePath);
  bool validateZ3Config();

  // The application log hook (foundation/application_log_hook.h): one line through the application's logger with
  // the tag as component and the code as first extra field; nothing while there is no instance or logger.
  static int logHook(int level, const char* domain, const char* tag, const char* empty, const char* code,
                     const char* format, ...) __attribute__((format(printf, 6, 7)));

  // The services the context was made with.
  ApplicationServices& services() const { return *services_; }
  // What the launch configuration and the components below the workflow read of the context (registered as the
  // process's ApplicationContextInterface while the context lives).
  ApplicationContextInterface& contextInterface() { return interface_; }

  // Tests only: a context may be made again after shutdown; `root` replaces the effective-user check that sets
  // isAdmin at construction (nullopt restores it).
  static void resetForTesting();
  static void setRootForTesting(std::optional<bool> root);

  std::atomic<bool> quitRequested{false};
  std::string installHelperPipeName;
  std::string installHelper2PipeName;
  ProxyCredentialsRecord proxyCredentials;  // any thread, through its copy-out reads
  std::string workflowId;
  std::string brixInstallerWorkflowId;
  std::string desktopAppVersion;
  std::string sessionId;
  bool isQrpkFlow = false;
  bool isTestWorkflow = false;
  bool isCleanupRun = false;
  std::string isEdtWorkflow;
  bool installationContinued = false;
  std::time_t lastStateChangeTime = 0;
  std::string mountedVolumePath;
  std::string diskImagePath;
  int32_t installMode = 0;  // 0 normal, 1 ESD, 5 OEM-ESD
  bool isSilent = false;
  bool isUpdater = false;
  bool isAdmin = false;
  bool isChildProcess = false;
  std::string tempExtractionPath;
  bool tempExtractionPathCreated = false;
  std::string locale;
  quil::LogTargetDefault* logTarget = nullptr;
  quil::Logger* logger = nullptr;
  QUILUtils::CommandLineParser commandLineParser;
  LaunchConfig launchConfig;
  TAVOUserProfile* userProfile = nullptr;
  MessageGateway* messageGateway = nullptr;
  WorkflowManager* workflowManager = nullptr;
  SurveyManager* surveyManager = nullptr;
  ViewMediatorBase* viewMediator = nullptr;
  LMIMMessageManager* lmimMessageManager = nullptr;
  CompatibilityCheck* compatibilityCheck = nullptr;
  ProductsData* productsData = nullptr;
  PersonalizedCarouselManager* carouselManager = nullptr;
  AsyncProductInstallManager* asyncProductInstallManager = nullptr;

  ApplicationContext(const ApplicationContext&) = delete;
  ApplicationContext& operator=(const ApplicationContext&) = delete;

 private:
  // What the launch configuration and the other readers of ApplicationContextInterface see of the context.
  class Interface : public ApplicationContextInterface {
   public:
    explicit Interface(ApplicationContext& context) : context_(context) {}
    std::string getLocale() const override;
    bool getOptionValue(const std::string& key, std::string& value) const override;
    bool isChildProcess() const override;
    quil::AbstractLogger* getLogger() const override;
    LaunchConfig& getLaunchConfig() override;
    std::string getMainBundlePath() const override;
    std::string getProxyUserName() const override;
    std::string getProxyPassword() const override;

   private:
    ApplicationContext& context_;
  };

  explicit ApplicationContext(ApplicationServices& services);
  ~ApplicationContext();

  void initLogging();
  void touchCapsMarker();
  void takeLocale();
  // The suite installer's checks and the ESD layout; true when the ESD layout was found and checked. `failed` is
  // set when the run must end (silent without administrator rights).
  bool checkSuiteInstaller(const std::string& bundleSapCode, bool& failed);
  std::string makeTempExtractionPath();
  std::string optionValue(const std::string& key) const;

  ApplicationServices* services_;
  Interface interface_{*this};
  // The context's own lines, through its logger (none before initLogging).
  const quil::TaggedLog log_{"ApplicationContext", [this] { return logger; }};
  // The lock of the temporary extraction folder, held until the process ends (guarded by getTempExtractionPath's
  // lock).
  platform::UniqueFd tempFolderLock_;
};
