/*
 * Takes the process from its command line to its exit code. RunInstaller collects RunFacts from
 * the context and lets ChooseRunMode pick the way to run, once before the context is initialised
 * and once after. Extraction, clean-up, the helper and the hand-over are finished after the first
 * choice; the silent, interactive and child runs go on to initialize and the second. Once there is
 * a context, each return goes through Finish, which shuts it down, and a new way out has to do the
 * same.
 */
#include "installer/run_modes.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "foundation/command_line_parser.h"
#include "foundation/file_utils.h"
#include "foundation/process_utils.h"
#include "foundation/quil_logger.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/text_format.h"
#include "installer/application_context.h"
#include "installer/application_services.h"
#include "installer/interactive_run_delegate.h"
#include "platform/process_watch.h"
#include "platform/user_identity.h"
#if INSTALLER_LOCAL_SERVICES_ENABLED
#include "installer/dev_download_timings.h"
#endif

namespace {

using QUILUtils::FileUtils;

constexpr char kTag[] = "Main";
constexpr char kWorkflowName[] = "Boot Strap";
constexpr char kExtractOption[] = "extractEmbeddedData";
constexpr char kOutputPathOption[] = "outputPath";
constexpr char kParentPidOption[] = "parentPID";
constexpr char kVolumeNameOption[] = "volumeName";
constexpr char kModeOption[] = "mode";
constexpr char kBlessHelperMode[] = "blessHelper";
constexpr char kNoEmbeddedData[] = "Embedded data not found.";

// The hand-over that could start nothing: what the person at the display (else the terminal) is told.
constexpr int kHandOverNotStartedStatus = 1;
constexpr char kHandOverTitle[] = "Lumera";
constexpr char kHandOverNotStarted[] = "Lumera could not be started, so %s was not installed.";
constexpr char kHandOverNobody[] =
    "There is nobody to start it for: no user is signed in at the console and there is no display.";
constexpr char kHandOverMissing[] = "Nothing can be started at %s.";
constexpr char kHandOverCannotRun[] = "%s could not be run.";
constexpr char kHandOverNoProcess[] = "No process could be made for %s.";

// The installed desktop application's executable, below the product family's utility folder.
constexpr char kDesktopAppFolder[] = "MLM";
constexpr char kDesktopAppExecutable[] = "Lumera.app/Contents/MacOS/Lumera";

const RavixWrapper::Params kNoParams;

// Tests that the executable exists, not that it can run; a launch that fails shows up later in
// HandOver. When the utility folder has no path, the application counts as not installed.
bool DesktopAppInstalled() {
  std::string path;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, path)) return false;
  FileUtils::AppendPath(path, kDesktopAppFolder);
  FileUtils::AppendPath(path, kDesktopAppExecutable);
  return FileUtils::PathExists(path);
}

// The code is worked out before the call, so in Finish(RunExtraction(*context)) the extraction is
// over when the context goes.
int Finish(int code) {
  ApplicationContext::shutdown();
  return code;
}

// An installer without embedded data is not a failure: the text goes to standard output, no output
// file is made and the status is 0.
int RunExtraction(ApplicationContext& context) {
  const quil::TaggedLog log{kTag, context.logger};
  std::string output;
  context.commandLineParser.getValueForArgument(kOutputPathOption, output);
  std::string data;
  if (!context.getEmbeddedData(data)) {
    std::fputs(kNoEmbeddedData, stdout);
    // Standard output is buffered when it is a pipe, so the flush lets a waiting reader have the
    // text before shutdown starts.
    std::fflush(stdout);
    return 0;
  }
  // A root run writes with the rights of the user who can change the output's folder: never over a file of root's
  // for whoever named it.
  std::error_code ignored;
  // A bare file name has an empty parent path. Made absolute, out.json in /home/u has the parent
  // /home/u, which is the folder the acting user is chosen by.
  const std::filesystem::path absolute = std::filesystem::absolute(output, ignored);
  // The guard is a named local so that it is still in force while the file is written below. If
  // the identity could not be taken, ok() stops the condition before the write.
  const platform::UserIdentityGuard writer(platform::ActingUserForNamedPath(absolute.parent_path().string()));
  if (!writer.ok() ||
      !FileUtils::CreateFileWithContentAtPath(output, StringUtils::UTF8ToNative(data), nullptr, false)) {
    log(quil::QUIL_LOG_ERROR, "Could not write the embedded data to %s", output.c_str());
    return 1;
  }
  return 0;
}

int RunBlessHelper(ApplicationContext& context) {
  const quil::TaggedLog log{kTag, context.logger};
  if (!platform::IsElevated()) {
    log(quil::QUIL_LOG_ERROR, "The privileged helper can be installed by root only.");
    return 1;
  }
  // The null test stands first because the workflow manager is dereferenced in the same condition.
  if (context.workflowManager == nullptr || !context.services().blessHelper(*context.workflowManager)) {
    log(quil::QUIL_LOG_ERROR, "Installing the privileged helper failed.");
    return 1;
  }
  return 0;
}

// The arguments are variadic and have to match the format; strings go in as c_str(), since a
// std::string cannot stand for %s.
std::string Formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = QUILUtils::FormatV(format, args);
  va_end(args);
  return text;
}

// Why the hand-over started nothing, in words for the person.
std::string HandOverNotStartedDetail(const DesktopAppHandOver& handOver) {
  // Called only when nothing was started, so a launch error of 0 means there was no one to start
  // the application for, not that the launch worked.
  switch (handOver.launchError) {
    case 0:
      return kHandOverNobody;
    case QUILUtils::ProcessUtils::kLaunchErrorNotFound:
      return Formatted(kHandOverMissing, handOver.path.c_str());
    case QUILUtils::ProcessUtils::kLaunchErrorNoProcess:
      return Formatted(kHandOverNoProcess, handOver.path.c_str());
    default:
      return Formatted(kHandOverCannotRun, handOver.path.c_str());
  }
}

// The hand-over to the installed desktop application, which installs the product the launch configuration names:
// its end is the run's. One that could start nothing says so on the screen (and the terminal) and fails.
int HandOver(ApplicationContext& context, ApplicationServices& services, const EntryHooks& hooks) {
  const quil::TaggedLog log{kTag, context.logger};
  DesktopAppHandOver handOver;
  // Set before the call so that a context without a workflow manager takes the failure branch
  // below.
  handOver.started = false;
  if (context.workflowManager != nullptr) handOver = services.handOverToDesktopApp(*context.workflowManager);
  if (handOver.started) {
    // The desktop application told its user what it could not do; its status is the run's.
    if (handOver.exitStatus == 0) return 0;
    // A process status keeps only its low eight bits, so 256 would reach the caller as 0, a
    // success. Values from 1 to 255 pass unchanged; others, such as 256 or -9, become 1.
    return handOver.exitStatus > 0 && handOver.exitStatus < 256 ? handOver.exitStatus : 1;
  }
  std::string product = context.launchConfig.getProductName();
  // The product code stands in for a missing name, so that the sentence still says what was not
  // installed.
  if (product.empty()) product = context.launchConfig.getSapCode();
  const std::string message = Formatted(kHandOverNotStarted, product.c_str());
  const std::string detail = HandOverNotStartedDetail(handOver);
  log(quil::QUIL_LOG_ERROR, "%s %s", message.c_str(), detail.c_str());
  std::fprintf(stderr, "%s %s\n", message.c_str(), detail.c_str());
  // The hook may be empty, and calling an empty std::function throws. Its answer is not needed,
  // because the log and the terminal already have the text.
  if (hooks.showFailure) hooks.showFailure(kHandOverTitle, message, detail);
  return kHandOverNotStartedStatus;
}

// A run that fails this early returns before the launch events are sent, so these are the events
// that report it.
void SendPreInitFailureEvents() {
  QELTWrapper::getInstance()->sendServiceEvent("brix-init-failure");
  RavixWrapper::getInstance()->sendErrorEvent("brix-init-failure", kWorkflowName, "binary", 0, "zeph",
                                              "preinitialize-failed", 0, kNoParams);
}

}  // namespace

// When several facts hold, the first test that matches wins, so the order is part of the
// behaviour. Extraction with --mode=silent is an extraction, and a silent child is kSilent, not
// kElevatedChild. Hand-over is tested before initialized, so an installed desktop application is
// used without initialising the context at all.
RunMode ChooseRunMode(const RunFacts& facts) {
  if (!facts.preInitialized) return RunMode::kPreInitFailure;
  if (facts.extraction) return RunMode::kExtraction;
  if (facts.cleanupRun) return RunMode::kCleanup;
  if (facts.blessHelper) return RunMode::kBlessHelper;
  if (!facts.testWorkflow && !facts.suiteSapCode && facts.desktopAppInstalled) return RunMode::kHandOver;
  if (!facts.initialized) return RunMode::kInitFailure;
  if (facts.silent) return RunMode::kSilent;
  if (!facts.child) return RunMode::kInteractive;
  return RunMode::kElevatedChild;
}

const char* RunModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kPreInitFailure: return "pre-initialisation failure";
    case RunMode::kExtraction: return "extraction";
    case RunMode::kCleanup: return "clean-up";
    case RunMode::kBlessHelper: return "helper re-bless";
    case RunMode::kHandOver: return "hand-over";
    case RunMode::kInitFailure: return "initialisation failure";
    case RunMode::kSilent: return "silent";
    case RunMode::kInteractive: return "interactive";
    case RunMode::kElevatedChild: return "elevated child";
  }
  // The switch has no default, so compilers can warn when a new RunMode has no name; this line
  // serves values outside the enumeration.
  return "";
}

int RunInstaller(int argc, char** argv, const EntryHooks& hooks) {
  ApplicationContext* context = ApplicationContext::getInstance();
  // No context was made, so there is nothing for Finish to shut down.
  if (context == nullptr) return 1;

  // The parent of a clean-up run is held from the start, before its id could be given to another process.
  QUILUtils::CommandLineParser early;
  // The context's own parser is filled later by preInitialize, hence this separate parse.
  early.parseCommandLineArguments(argc, argv);
  std::string parentPid;
  // The parent id counts only together with the volume name; otherwise the text stays empty.
  if (early.hasArgument(kVolumeNameOption)) early.getValueForArgument(kParentPidOption, parentPid);
  // Kept for the whole function because RunCleanup needs it after pre-initialisation.
  const platform::ProcessWatch parent(StringUtils::NativeStringToInt(parentPid));

  RunFacts facts;
  facts.preInitialized = context->preInitialize(argc, argv);
#if INSTALLER_LOCAL_SERVICES_ENABLED
  // Development runs may shorten the download engine's waits; nothing has downloaded yet.
  dev_timings::ApplyDevDownloadTimings(context->logger);
#endif
  const QUILUtils::CommandLineParser& options = context->commandLineParser;
  std::string mode;
  options.getValueForArgument(kModeOption, mode);
  // One of the two options alone does not make an extraction; the run then goes by the remaining
  // facts.
  facts.extraction = options.hasArgument(kExtractOption) && options.hasArgument(kOutputPathOption);
  facts.cleanupRun = context->isCleanupRun;
  facts.blessHelper = mode == kBlessHelperMode;
  facts.testWorkflow = context->isTestWorkflow;
  facts.suiteSapCode = context->launchConfig.isSuiteAppSapCode();
  facts.desktopAppInstalled = DesktopAppInstalled();
  facts.silent = context->isSilent;
  facts.child = context->isChildProcess;

  // initialized still has its default of true, so this choice cannot be kInitFailure. A silent,
  // interactive or child answer is provisional and is worked out again after initialize.
  RunMode way = ChooseRunMode(facts);
  if (way != RunMode::kPreInitFailure) {
    const quil::TaggedLog log{kTag, context->logger};
    log(quil::QUIL_LOG_INFO, "Running as: %s", RunModeName(way));
  }
  switch (way) {
    case RunMode::kPreInitFailure:
      SendPreInitFailureEvents();
      return Finish(1);
    case RunMode::kExtraction: return Finish(RunExtraction(*context));
    case RunMode::kCleanup:
      RunCleanup(parent, hooks.cleanup);
      return Finish(0);
    case RunMode::kBlessHelper: return Finish(RunBlessHelper(*context));
    default: break;
  }

  // What killed runs of this user left in the temporary folder goes before this run makes its own.
  context->removeTempFoldersOfEndedRuns();
  ApplicationServices& services = context->services();
  // A child process sends neither this event nor the workflow start, so a launch with an elevated
  // copy is reported once.
  if (!facts.child) {
    QELTWrapper::getInstance()->sendServiceEvent("brix-launch");
    RavixWrapper::getInstance()->sendEvent("brix-launch", kWorkflowName, "click", "binary", "", kNoParams);
  }
  if (way == RunMode::kHandOver) {
    QELTWrapper::getInstance()->sendServiceEvent("brix-vask-launch");
    RavixWrapper::getInstance()->sendEvent("brix-vask-launch", kWorkflowName, "check", "vask-installed", "yes",
                                           kNoParams);
    // The status is held so that the event after it goes out before Finish shuts the context down.
    const int status = HandOver(*context, services, hooks);
    RavixWrapper::getInstance()->sendEvent("brix-vask-launch", kWorkflowName, "launch", "vask", "", kNoParams);
    return Finish(status);
  }
  if (!facts.child) {
    QELTWrapper::getInstance()->sendServiceEvent("brix-workflow-start");
    RavixWrapper::getInstance()->sendEvent("brix-workflow-start", kWorkflowName, "check", "vask-installed",
                                           facts.desktopAppInstalled ? "yes" : "no", kNoParams);
  }

  facts.initialized = context->initialize(argc, argv);
  // The other facts have not changed, so the answer is either the same as before or kInitFailure,
  // which the default branch ends with 1.
  way = ChooseRunMode(facts);
  switch (way) {
    case RunMode::kSilent: {
      context->startWorkflow();
      // The result is stored before Finish, which destroys the workflow manager it is read from.
      const int result = context->workflowManager != nullptr
                             ? services.waitForWorkflowThread(*context->workflowManager)
                             : 1;
      return Finish(result);
    }
    case RunMode::kInteractive: {
      // The delegate lives on this frame, so the loop must not keep it after returning. Without a
      // loop the run fails with 1.
      InteractiveRunDelegate delegate;
      const int result = hooks.runInteractive ? hooks.runInteractive(delegate) : 1;
      return Finish(result);
    }
    case RunMode::kElevatedChild:
      context->startWorkflow();
      // The child waits for the gateway to end, not for the workflow thread, and exits with 0
      // whatever the workflow's result.
      if (context->messageGateway != nullptr) services.waitForTermination(*context->messageGateway);
      return Finish(0);
    default: return Finish(1);
  }
}
