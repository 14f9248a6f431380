// ApplicationContext: the instance, construction and destruction, the log and its hook, the temporary folder.
// The start-up steps are in application_context_start.cc.
#include "installer/application_context.h"

#include <cstdarg>
#include <mutex>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "installer/application_services.h"
#include "app/compatibility_check.h"
#include "app/embedded_launch_data.h"
#include "app/products_data.h"
#include "app/signed_configuration.h"
#include "foundation/application_log_hook.h"
#include "foundation/file_utils.h"
#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "foundation/quil_logger.h"
#include "foundation/string_utils.h"
#include "platform/descriptor_walk.h"
#include "platform/exclusive_create.h"
#include "platform/run_folder.h"
#include "platform/running_executable.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kTag[] = "ApplicationContext";
constexpr char kLogIdentifier[] = "ZEPHB_Logs";
constexpr char kLogFileName[] = "ZEPH.log";
constexpr char kLogFolder[] = "Lumera/MLM";  // below the user's Logs folder
constexpr char kStartBanner[] = "*********************** Workflow start. Version: %s **************************";
constexpr char kEndBanner[] = "*********************** Workflow end. Version: %s **************************";
constexpr char kTempFolderFailed[] = "Failed to created directory in temp.";
constexpr char kTempFolderDeleteFailed[] = "Failed to delete directory in temp.";
constexpr char kEndedRunFolderRemoved[] = "Removed %s, the temporary folder of a run that ended without removing it";

std::mutex g_instanceLock;
std::atomic<ApplicationContext*> g_instance{nullptr};
bool g_ended = false;        // shutdown has run; guarded by g_instanceLock
bool g_shuttingDown = false;  // guarded by g_instanceLock
std::optional<bool> g_rootForTesting;  // set by tests before the instance is made

// getTempExtractionPath's lock: the first caller makes the folder, later ones get the same path.
std::mutex g_tempFolderLock;

quil::Log_Level LevelOf(int level) {
  switch (level) {
    case quil::QUIL_LOG_TRACE: return quil::QUIL_LOG_TRACE;
    case quil::QUIL_LOG_DEBUG: return quil::QUIL_LOG_DEBUG;
    case quil::QUIL_LOG_INFO: return quil::QUIL_LOG_INFO;
    case quil::QUIL_LOG_WARN: return quil::QUIL_LOG_WARN;
    case quil::QUIL_LOG_ERROR: return quil::QUIL_LOG_ERROR;
    default: return quil::QUIL_LOG_FATAL;
  }
}

}  // namespace

ApplicationContext* ApplicationContext::getInstance() {
  if (ApplicationContext* context = g_instance.load()) return context;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (ApplicationContext* context = g_instance.load()) return context;
  ApplicationServices* services = GetApplicationServices();
  if (g_ended || services == nullptr) return nullptr;
  auto* context = new ApplicationContext(*services);
  g_instance.store(context);
  return context;
}

void ApplicationContext::shutdown() {
  ApplicationContext* context = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    context = g_instance.load();
    if (context == nullptr || g_shuttingDown) return;
    g_shuttingDown = true;
    g_ended = true;
  }
  context->quitRequested = true;
  context->services().shutdownStarted();
  delete context;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  g_instance.store(nullptr);
  g_shuttingDown = false;
}

void ApplicationContext::resetForTesting() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  g_ended = false;
}

void ApplicationContext::setRootForTesting(std::optional<bool> root) { g_rootForTesting = root; }

ApplicationContext::ApplicationContext(ApplicationServices& services) : services_(&services) {
  launchConfig.setContext(&interface_);
  isAdmin = g_rootForTesting.value_or(platform::IsElevated());
  // Registered before the sign-in client is made, which reads the context through it.
  registerApplicationContext(&interface_);
  services_->attachContext(this);
  userProfile = services_->createUserProfile();
  QUILUtils::SetApplicationLogHook(&ApplicationContext::logHook);
  initLogging();

  messageGateway = services_->createMessageGateway();
  workflowManager = services_->createWorkflowManager();
  surveyManager = services_->createSurveyManager();
  viewMediator = nullptr;
  lmimMessageManager = services_->createMessageManager();
  // The check asks the catalogue, so the catalogue is made first.
  productsData = new ProductsData(interface_);
  compatibilityCheck = new CompatibilityCheck(interface_, *productsData);
  carouselManager = services_->createCarouselManager();
  asyncProductInstallManager = services_->createAsyncProductInstallManager();
}

ApplicationContext::~ApplicationContext() {
  // The workflow goes first, so that no workflow thread still uses what follows; the event senders go last, once
  // every thread that sends has been joined.
  services_->destroy(workflowManager);
  workflowManager = nullptr;
  services_->destroy(messageGateway);
  messageGateway = nullptr;
  services_->destroy(surveyManager);
  surveyManager = nullptr;
  services_->destroy(viewMediator);
  viewMediator = nullptr;
  services_->destroy(lmimMessageManager);
  lmimMessageManager = nullptr;
  delete compatibilityCheck;
  compatibilityCheck = nullptr;
  delete productsData;
  productsData = nullptr;
  services_->destroy(carouselManager);
  carouselManager = nullptr;
  services_->destroy(asyncProductInstallManager);
  asyncProductInstallManager = nullptr;
  QELTWrapper::releaseInstance();
  RavixWrapper::releaseInstance();

  if (tempExtractionPathCreated &&
      !FileUtils::DeleteDirectoryAtPath(tempExtractionPath, true, true, nullptr, true, true)) {
    log_(quil::QUIL_LOG_ERROR, "%s", kTempFolderDeleteFailed);
  }
  if (logger != nullptr) logger->info(kEndBanner, kApplicationVersion);

  // Deleted through its own type (the logger interface has no virtual destructor).
  std::unique_ptr<quil::Logger> ownLogger(logger);
  logger = nullptr;
  if (logTarget != nullptr) {
    quil::LoggingCore::getInstance()->unregisterTarget(logTarget);
    delete logTarget;
    logTarget = nullptr;
  }
  ownLogger.reset();

  services_->destroy(userProfile);
  userProfile = nullptr;
  services_->attachContext(nullptr);
  registerApplicationContext(nullptr);
}

void ApplicationContext::initLogging() {
  // The log folders are the user's alone (0700); the target makes its files 0600.
  const std::string folder = platform::PreparePrivateLogFolder(kLogFolder);
  logTarget = new quil::LogTargetDefault(kLogIdentifier);
  if (!folder.empty() && logTarget->setLogFile(kLogFileName, folder.c_str())) {
    logTarget->setLogLevel(quil::QUIL_LOG_INFO);
    quil::LoggingCore::getInstance()->registerTarget(logTarget);
  } else {
    // Without a log folder nothing is written: the target is not registered.
    delete logTarget;
    logTarget = nullptr;
  }
  logger = new quil::Logger(kLogIdentifier, "", isAdmin ? "Admin" : "Setup", "Setup", kTag);
  logger->info(kStartBanner, kApplicationVersion);

  std::string made;
  FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER, made, false);
  FileUtils::CreateDirectoryAtPath(FileUtils::PATH_USER_MAKER_QUIL, made, false);
}

int ApplicationContext::logHook(int level, const char* domain, const char* tag, const char*, const char* code,
                                const char* format, ...) {
  ApplicationContext* context = g_instance.load();
  if (context == nullptr || context->logger == nullptr || format == nullptr) return 0;
  // The line's sub-domain is the hook's domain, its component the tag, its extras the code and the domain, at every
  // level; they travel with the line: the shared logger's fields are never rewritten per call.
  va_list args;
  va_start(args, format);
  context->logger->logLine(LevelOf(level), domain, tag, code, domain, format, args);
  va_end(args);
  return 0;
}

std::string ApplicationContext::getTempExtractionPath() {
  ApplicationContext* context = getInstance();
  if (context == nullptr) return "";
  std::lock_guard<std::mutex> lock(g_tempFolderLock);
  if (context->tempExtractionPath.empty()) context->tempExtractionPath = context->makeTempExtractionPath();
  return context->tempExtractionPath;
}

std::string ApplicationContext::makeTempExtractionPath() {
  std::string temp;
  std::string guid;
  platform::UniqueFd folder;
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_TEMP, temp) && StringUtils::GUIDString(guid)) {
    folder = platform::OpenFolder(temp, true);
  }
  // A fresh name, made now with the process's own rights only: an existing path is never taken over. Its lock is
  // held while the process lives, so that a later run tells it from the folder of a run that was killed.
  platform::UniqueFd lock;
  if (folder.valid()) lock = platform::CreateRunFolderAt(folder.get(), guid);
  if (!lock.valid()) {
    log_.coded(quil::QUIL_LOG_ERROR, "InitError", "%s", kTempFolderFailed);
    return "";
  }
  tempFolderLock_ = std::move(lock);
  tempExtractionPathCreated = true;
  std::string path = temp;
  FileUtils::AppendPath(path, guid);
  log_(quil::QUIL_LOG_DEBUG, "Temp Location for extraction is %s", path.c_str());
  return path;
}

void ApplicationContext::removeTempFoldersOfEndedRuns() {
  std::string temp;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_TEMP, temp)) return;
  for (const std::string& name : platform::RemoveEndedRunFolders(temp, StringUtils::IsGUIDString)) {
    std::string path = temp;
    FileUtils::AppendPath(path, name);
    log_(quil::QUIL_LOG_INFO, kEndedRunFolderRemoved, path.c_str());
  }
}

bool ApplicationContext::getEmbeddedData(std::string& out) {
  return ::getEmbeddedData(interface_, out, diskImagePath, mountedVolumePath);
}

bool ApplicationContext::readEmbeddedDataFromDmg(std::string& out) {
  return ::readEmbeddedDataFromDmg(interface_, out, diskImagePath, mountedVolumePath);
}

bool ApplicationContext::getSelfDmgPath(const std::string& sourcePath, std::string& imagePath,
                                        std::string& volumePath) {
  return ::getSelfDmgPath(interface_, sourcePath, imagePath, volumePath);
}

bool ApplicationContext::validateZ3Config() { return ::validateZ3Config(interface_); }

std::string ApplicationContext::optionValue(const std::string& key) const {
  std::string value;
  commandLineParser.getValueForArgument(key, value);
  return value;
}

std::string ApplicationContext::Interface::getLocale() const { return context_.locale; }

bool ApplicationContext::Interface::getOptionValue(const std::string& key, std::string& value) const {
  return context_.commandLineParser.getValueForArgument(key, value);
}

bool ApplicationContext::Interface::isChildProcess() const { return context_.isChildProcess; }

quil::AbstractLogger* ApplicationContext::Interface::getLogger() const { return context_.logger; }

LaunchConfig& ApplicationContext::Interface::getLaunchConfig() { return context_.launchConfig; }

std::string ApplicationContext::Interface::getMainBundlePath() const { return platform::MainBundlePath(); }

std::string ApplicationContext::Interface::getProxyUserName() const { return context_.proxyCredentials.userName(); }

std::string ApplicationContext::Interface::getProxyPassword() const { return context_.proxyCredentials.password(); }
