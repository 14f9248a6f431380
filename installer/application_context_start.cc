// ApplicationContext: the start-up steps (preInitialize, initialize, startWorkflow) and the installed desktop
// application's version.
#include <cstdio>
#include <string>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "installer/application_context.h"
#include "installer/application_services.h"
#include "foundation/bundle_resource.h"
#include "foundation/file_utils.h"
#include "foundation/localization_utils.h"
#include "foundation/native_library.h"
#include "foundation/quil_logger.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"
#include "platform/safe_open.h"

namespace {

using QUILUtils::FileUtils;

constexpr char kTag[] = "ApplicationContext";

// Option keys of the command line.
constexpr char kPipeNameOption[] = "pipename";
constexpr char kParentPidOption[] = "parentPID";
constexpr char kVolumeNameOption[] = "volumeName";
constexpr char kWorkflowIdOption[] = "workflowId";
constexpr char kInstallerWorkflowIdOption[] = "brixInstallerWorkflowID";
constexpr char kLocaleOption[] = "locale";
constexpr char kEnvironmentOption[] = "environment";
constexpr char kEdtWorkflowOption[] = "edtWorkFlow";
constexpr char kSourcePathOption[] = "sourcePath";
constexpr char kDelayLaunchOption[] = "delayLaunch";
constexpr char kModeOption[] = "mode";

constexpr char kConfigResource[] = "config.xml";
constexpr char kQrpkSapCode[] = "QRPK";
constexpr char kTestSapCode[] = "TEST";
constexpr char kUpdaterSapCode[] = "KMSU";
// The ESD layout beside the application, and the installed product installer library.
constexpr char kPackagesFolder[] = "packages";
constexpr char kProductsFolder[] = "products";
constexpr char kResourcesFolder[] = "resources";
// This one file name is looked for in two places: checkSuiteInstaller wants it in the
// application's resources folder as a sign of ESD media, and getInstalledApplicationVersion loads
// it from the Core folder under the desktop common directory.
constexpr char kLibraryName[] = "MorvaHARN.so";
constexpr char kLibraryFolder[] = "Core";
constexpr char kApplicationInfo[] = "ApplicationInfo.xml";
constexpr char kCapsFolder[] = "caps";
constexpr char kCapsMarker[] = "caps.db";
// Picks an element by its name child and returns the sibling version: an element with name MLMC
// and version 5.1 yields the node that holds 5.1, while elements with other names are passed over.
constexpr char kVersionQuery[] = "/package_installation_info/installed_package_element[name='MLMC']/version";

constexpr char kStartingInstaller[] = "Starting installer...\n";
constexpr char kRunAsAdmin[] = "Please run in admin mode. Quitting.\n";
constexpr char kNoApplicationInfo[] = "The installer's packages folder holds no readable ApplicationInfo.xml. Quitting.\n";

// The product installer library's entry points; each answers 0 on success. The package text belongs to the
// library reference and lives until the reference is freed.
using HarnCreateLibraryRef = int (*)(void** reference, const char* folder);
using HarnGetInstalledPackagesInfo = int (*)(void* reference, char** packagesXml);
using HarnFreeLibraryRef = int (*)(void** reference);

// A value from outside, fit for one log line.
std::string Printable(const std::string& value) {
  std::string out;
  for (char c : value) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// The flush matters when standard output is a pipe or a file: the text would otherwise sit in the
// buffer while the run goes on.
void WriteToStandardOutput(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// The base is taken by value, so the caller's string stays as it was and several paths can be
// built from one base.
std::string Joined(std::string base, std::initializer_list<const char*> parts) {
  for (const char* part : parts) FileUtils::AppendPath(base, part);
  return base;
}

}  // namespace

// Refreshes the marker's modification time, or creates the folder and the marker when the marker
// does not exist. Each failure is only logged, so start-up goes on without it.
void ApplicationContext::touchCapsMarker() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_MAKER_COMMON, folder)) {
    log_(quil::QUIL_LOG_WARN, "Failed to get MCF path.");
    return;
  }
  FileUtils::AppendPath(folder, kCapsFolder);
  std::string file = folder;
  FileUtils::AppendPath(file, kCapsMarker);
  if (FileUtils::PathExists(file)) {
    if (!platform::TouchRegularFile(file)) {
      log_(quil::QUIL_LOG_WARN, "Failed to change modified datetime of caps.db at path: %s", file.c_str());
    }
    return;
  }
  if (!FileUtils::CreateDirectoryAtPath(folder, false, nullptr)) {
    log_(quil::QUIL_LOG_WARN, "Failed to create caps directory at path: %s", folder.c_str());
  } else if (!FileUtils::CreateFileWithContentAtPath(file, "", nullptr, true)) {
    log_(quil::QUIL_LOG_WARN, "Failed to create caps.db at path: %s", file.c_str());
  }
}

// A valid locale option wins over what the locale member already holds, and the system's locale is
// asked for only when the member is still empty after that. A refused option therefore leaves the
// member untouched.
void ApplicationContext::takeLocale() {
  std::string value;
  if (commandLineParser.getValueForArgument(kLocaleOption, value)) {
    if (QUILUtils::LocalizationUtils::IsLocaleCode(value)) {
      locale = value;
    } else {
      // The locale names a dictionary file in every process, the elevated child's included.
      log_(quil::QUIL_LOG_WARN, "Ignoring the locale option \"%s\": not a locale code", Printable(value).c_str());
    }
  }
  if (locale.empty()) QUILUtils::LocalizationUtils::GetOSLocale(locale);
  log_(quil::QUIL_LOG_TRACE, "OS locale set to: %s", locale.c_str());
}

// The command line is parsed first because the kind of process, the ids, the locale and the
// environment are read from it. Only an unusable config xml or a suite check that reports failure
// makes this return false; missing, empty or unparsable embedded data is logged and start-up
// continues. initialize relies on the flags and the locale set here.
bool ApplicationContext::preInitialize(int argc, char** argv) {
  log_(quil::QUIL_LOG_DEBUG, "Pre initializing the application");
  commandLineParser.setLogger(logger);
  commandLineParser.parseCommandLineArguments(argc, argv);
  isChildProcess = commandLineParser.hasArgument(kPipeNameOption);
  // Both options are required: a run given only one of them is not a clean-up run.
  isCleanupRun = commandLineParser.hasArgument(kParentPidOption) && commandLineParser.hasArgument(kVolumeNameOption);
  // This tests isAdmin before the test workflow can raise it further down, so that later change
  // does not cause the marker to be touched.
  if (isAdmin) touchCapsMarker();

  // Each helper pipe gets a fresh GUID as its name, so installers running at the same time do not
  // meet on one pipe.
  StringUtils::GUIDString(installHelperPipeName);
  StringUtils::GUIDString(installHelper2PipeName);
  commandLineParser.getValueForArgument(kWorkflowIdOption, workflowId);
  commandLineParser.getValueForArgument(kInstallerWorkflowIdOption, brixInstallerWorkflowId);
  takeLocale();

  log_(quil::QUIL_LOG_DEBUG, "Extracting config xml");
  std::string configXml;
  static QUILUtils::BundleResource configResource(kConfigResource);
  // A bundle without the resource is read as an empty text.
  const std::string configPath = configResource.path();
  if (!configPath.empty() && FileUtils::PathExists(configPath)) {
    FileUtils::LoadContentOfFileAtPath(configPath, configXml, nullptr);
  }
  log_(quil::QUIL_LOG_DEBUG, "Config xml extracted");
  // A missing resource also arrives here, as an empty string, and the loader's verdict on it
  // decides whether start-up ends.
  if (!launchConfig.loadFromConfigXml(configXml)) {
    log_.coded(quil::QUIL_LOG_ERROR, "InitError", "Failed to initialize config xml");
    return false;
  }

  // The flags that come from the bundle's own configuration alone.
  const std::string bundleSapCode = launchConfig.getSapCode();
  // The code was copied before the embedded data is parsed, so that data cannot switch on these
  // two flags or the admin flag that follows from the second. The same copy later decides the
  // updater check in checkSuiteInstaller.
  isQrpkFlow = bundleSapCode == kQrpkSapCode;
  isTestWorkflow = bundleSapCode == kTestSapCode;
  if (isTestWorkflow) {
    log_(quil::QUIL_LOG_TRACE, "Entering test workflow");
    // Sets the flag alone and gives the process no further rights; it also lets a silent test run
    // pass the admin check in checkSuiteInstaller.
    isAdmin = true;
  }

  log_(quil::QUIL_LOG_DEBUG, "Extracting embedded data");
  std::string data;
  if (!getEmbeddedData(data)) {
    log_(quil::QUIL_LOG_INFO, "Embedded json data not found in the binary");
  } else if (data.empty()) {
    log_(quil::QUIL_LOG_INFO, "Empty embedded data found in the binary");
  } else {
    log_(quil::QUIL_LOG_DEBUG, "Found embedded data");
    if (launchConfig.parseEmbeddedJson(data)) {
      log_(quil::QUIL_LOG_DEBUG, "Embedded Json contextParams : %s", launchConfig.getContextParams().c_str());
    } else {
      log_.coded(quil::QUIL_LOG_WARN, "InitError", "Failed to initialize with embedded json data");
    }
  }

  log_(quil::QUIL_LOG_DEBUG, "Parsing configuration xml");
  // Runs once both sources, the bundle's xml and the embedded json, have been read.
  validateZ3Config();
  log_(quil::QUIL_LOG_DEBUG, "Configuration xml parsed");

  std::string environment;
  // Applied after the config and the embedded data, so the command line has the last word. The
  // profile is told afterwards and so receives the final name.
  if (commandLineParser.getValueForArgument(kEnvironmentOption, environment)) launchConfig.setEnvironment(environment);
  if (userProfile != nullptr) services_->setEnvironment(*userProfile, launchConfig.getEnvironment());

  // Held as text rather than a bool. The default has to be set before checkSuiteInstaller, which
  // may change it to "true".
  isEdtWorkflow = "false";
  StringUtils::GUIDString(sessionId);
  // Strips the braces from the id: "{12AB-34}" would become "12AB-34".
  StringUtils::Replace(sessionId, "{", "");
  StringUtils::Replace(sessionId, "}", "");

  bool esdChecked = false;
  if (launchConfig.isSuiteAppSapCode()) {
    bool failed = false;
    esdChecked = checkSuiteInstaller(bundleSapCode, failed);
    if (failed) return false;
  }
  // Comes after checkSuiteInstaller because that call fills in isUpdate and installedVersion on
  // the same wrapper. A failed suite check returns before this point.
  RavixWrapper::getInstance()->init(esdChecked);
  log_(quil::QUIL_LOG_INFO, "Application pre initialized successfully.");
  return true;
}

// Gives two separate answers: the return value says whether ESD media was recognised, and `failed`
// says that start-up must stop. False with `failed` unset is the ordinary run without media, which
// simply continues.
bool ApplicationContext::checkSuiteInstaller(const std::string& bundleSapCode, bool& failed) {
  failed = false;
  if (commandLineParser.hasArgument(kEdtWorkflowOption)) isEdtWorkflow = "true";

  std::string utility;
  std::string desktopCommon;
  // Either directory is enough to count as installed. The second is not looked up when the first
  // exists, so desktopCommon may stay empty.
  const bool installed =
      (FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, utility) && FileUtils::PathExists(utility)) ||
      (FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, desktopCommon) &&
       FileUtils::PathExists(desktopCommon));
  if (installed) {
    // This value stands only when no media is found; with media the last step of this method
    // replaces it. An unreadable version leaves the run marked as an update, just without a
    // version number.
    QELTWrapper::getInstance()->installMode = "Update";
    RavixWrapper::getInstance()->isUpdate = true;
    std::string version;
    if (getInstalledApplicationVersion(version)) {
      QELTWrapper::getInstance()->versionOnMachine = version;
      RavixWrapper::getInstance()->installedVersion = version;
    }
  }

  std::string base;
  FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION_FOLDER, base);
  // Built before sourcePath can replace the base, so the library is always looked for beside this
  // application, while packages and products follow the source path.
  const std::string library = Joined(base, {kResourcesFolder, kLibraryName});
  std::string sourcePath;
  // Only a child process honours the option, and an empty value keeps the application's own
  // folder.
  if (isChildProcess && commandLineParser.getValueForArgument(kSourcePathOption, sourcePath) && !sourcePath.empty()) {
    base = sourcePath;
  }
  const std::string packages = Joined(base, {kPackagesFolder});
  const std::string products = Joined(base, {kProductsFolder});
  bool packagesIsFolder = false;
  bool libraryIsFolder = false;
  // Media needs both a packages entry that is a folder and a library entry that is not one. The
  // library is only tested for presence here, not loaded, and a missing products folder does not
  // count against the media.
  if (base.empty() || !FileUtils::PathExists(packages, packagesIsFolder) || !packagesIsFolder ||
      !FileUtils::PathExists(library, libraryIsFolder) || libraryIsFolder) {
    return false;
  }

  // Only the exact text "true" selects OEM-ESD; a missing option or "True" gives plain ESD. This
  // installMode is the context's number, distinct from the text field of that name on QELTWrapper.
  if (optionValue(kDelayLaunchOption) == "true") {
    installMode = 5;
    log_(quil::QUIL_LOG_DEBUG, "Installer running in OEM-ESD mode.");
  } else {
    installMode = 1;
    log_(quil::QUIL_LOG_DEBUG, "Installer running in ESD mode.");
  }
  if (workflowManager != nullptr) services_->initializeApplicationXML(*workflowManager, Joined(packages, {kApplicationInfo}));
  if (asyncProductInstallManager != nullptr && FileUtils::PathExists(products)) {
    services_->setProductsFolder(*asyncProductInstallManager, products);
  }

  const std::string mode = optionValue(kModeOption);
  // Reached only when media was found, so without media the mode option has no effect here.
  // "silent" sets isSilent alone, "MSU" sets isUpdater as well, and any other text leaves the run
  // interactive.
  if (mode == "silent" || mode == "MSU") {
    log_(quil::QUIL_LOG_DEBUG, "Installer running in silent mode.");
    isSilent = true;
    isUpdater = mode == "MSU";
    WriteToStandardOutput(kStartingInstaller);
    if (!isAdmin) {
      log_(quil::QUIL_LOG_ERROR, "Installer not in admin mode. Quitting.");
      WriteToStandardOutput(kRunAsAdmin);
      failed = true;
      return false;
    }
    // Without the description of what the media holds a silent run would install nothing and call it success.
    const std::string description = Joined(packages, {kApplicationInfo});
    // Parsed only to learn whether the file is readable; the result is dropped, as the workflow
    // manager was given the path earlier.
    QUILUtils::XMLParser readable;
    if (!FileUtils::PathExists(description) || !readable.initWithXMLPath(description)) {
      log_(quil::QUIL_LOG_ERROR, "No readable application info xml at %s. Quitting.", description.c_str());
      WriteToStandardOutput(kNoApplicationInfo);
      failed = true;
      return false;
    }
  }
  // Can only turn the flag on, so an "MSU" run keeps it whatever the bundle's code is.
  if (bundleSapCode == kUpdaterSapCode) isUpdater = true;
  // Updater outranks the installed state: an updater run reports "MSU" even on a machine with the
  // application, where another media run reports "ESD-Update".
  QELTWrapper::getInstance()->installMode = isUpdater ? "MSU" : (installed ? "ESD-Update" : "ESD");
  return true;
}

// Loads the installed library, copies its package list as xml, lets the library go and then
// queries the copy. `version` is written only by the last step, so each earlier failure returns
// false and leaves it unchanged.
bool ApplicationContext::getInstalledApplicationVersion(std::string& version) {
  std::string library;
  std::string utility;
  FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, utility);
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_DESKTOP_COMMON, library)) {
    library = Joined(library, {kLibraryFolder, kLibraryName});
  }
  // The library is loaded only with the maker's signature, from the very bytes that were checked.
  QUILUtils::NativeLibrary harn;
  std::string reason;
  if (library.empty() || harn.loadVerifiedLibraryWithPath(library, reason) != QUILUtils::VerifiedLoadResult::kLoaded) {
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: Failed to load HARN library at path: %s",
         library.c_str());
    if (!reason.empty()) log_(quil::QUIL_LOG_WARN, "HARN library refused: %s", reason.c_str());
    return false;
  }
  auto create = reinterpret_cast<HarnCreateLibraryRef>(harn.getMethodHandle("harn_createLibraryRef"));
  auto release = reinterpret_cast<HarnFreeLibraryRef>(harn.getMethodHandle("harn_freeLibraryRef"));
  auto packagesInfo =
      reinterpret_cast<HarnGetInstalledPackagesInfo>(harn.getMethodHandle("harn_getInstalledPackagesInfo"));
  // All three functions are checked before the first is called, so a reference is never created
  // without the means to free it.
  if (create == nullptr || release == nullptr || packagesInfo == nullptr) {
    harn.unloadLibrary();
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: Invalid HARN library at path: %s", library.c_str());
    return false;
  }
  void* reference = nullptr;
  if (create(&reference, utility.c_str()) != 0) {
    harn.unloadLibrary();
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: error in harn_createLibraryRef");
    return false;
  }
  char* text = nullptr;
  const int status = packagesInfo(reference, &text);
  // The text belongs to the reference: it is copied before the reference goes.
  std::string packagesXml = status == 0 && text != nullptr ? std::string(text) : std::string();
  // The order is fixed: the release function lives inside the library, so the unload must come
  // after it. The status is judged only afterwards, so success and failure both clean up.
  release(&reference);
  harn.unloadLibrary();
  if (status != 0) {
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: error in harn_getInstalledPackagesInfo");
    return false;
  }
  QUILUtils::XMLParser parser;
  // A zero status with a null text arrives here as an empty string and is left to the parser to
  // judge.
  if (!parser.initWithXMLString(packagesXml)) {
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: invalid xml");
    return false;
  }
  void* node = parser.getNodeForXQuery(kVersionQuery);
  if (node == nullptr) {
    log_(quil::QUIL_LOG_WARN, "getInstalledApplicationVersion: no package for 'MLMC' found.");
    return false;
  }
  return parser.getNodeXMLString(node, version);
}

// Needs preInitialize to have run. The view mediator is made before the gateway, so a window is
// available to explain a gateway failure.
bool ApplicationContext::initialize(int argc, char** argv) {
  log_(quil::QUIL_LOG_DEBUG, "Initializing the application");
  if (isChildProcess || isSilent) {
    viewMediator = services_->createViewMediator(true, argc, argv);
  } else {
    viewMediator = services_->createViewMediator(false, argc, argv);
    if (viewMediator != nullptr) services_->loadLocalisationDictionary(*viewMediator, locale);
  }
  // With the combined welcome flag set, a process that is not a child skips the gateway here; a
  // child always starts it at this point.
  const bool gatewayLater = !isChildProcess && launchConfig.isTestFlagSet(kCombinedWelcomeFlag, true);
  if (!gatewayLater && !initMessageGateway()) {
    log_.coded(quil::QUIL_LOG_ERROR, "InitError", "Failed to initialize message gateway.");
    // A user who was never asked, or whose authorisation polkit refused, learns why in the installer's window,
    // whose workflow shows the error first; any other failure (a dismissed prompt) ends the run here.
    if (isChildProcess || isSilent || messageGateway == nullptr ||
        !services_->gatewayFailureShownOnPage(*messageGateway)) {
      return false;
    }
    // From here initialize reports success although the gateway did not start, so its true result
    // does not prove there is a channel.
    log_(quil::QUIL_LOG_INFO, "The installer's window shows why the elevated process did not start.");
  }
  log_(quil::QUIL_LOG_INFO, "Application initialized successfully.");
  return true;
}

// False covers both a missing gateway and a failed start, which is why initialize tests the
// pointer again before using it.
bool ApplicationContext::initMessageGateway() {
  return messageGateway != nullptr && services_->InitMessageGateway(*messageGateway, commandLineParser);
}

// False means there is no workflow manager or the service declined to start, for example because
// the thread already runs.
bool ApplicationContext::startWorkflow() {
  log_(quil::QUIL_LOG_DEBUG, "Starting workflow");
  if (workflowManager != nullptr && services_->StartWorkflow(*workflowManager)) {
    log_(quil::QUIL_LOG_INFO, "Workflow started");
    return true;
  }
  log_.coded(quil::QUIL_LOG_ERROR, "StartWFError", "Failed to start workflow.");
  return false;
}
