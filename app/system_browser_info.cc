/*
 * Opens a sign-on URL in the browser named by the launch configuration and finds a name for this
 * machine. openUrlInExternalBrowser looks up the lower-cased browser name in a fixed table, starts
 * the application found there, and turns to the default browser when the name is unknown or the
 * start fails. Each of these three outcomes sends its own event to both analytics services. The
 * registered application context supplies the browser name, the logger and the flag that changes
 * the reported flow.
 */
#include "app/system_browser_info.h"

#include <map>

#include "analytics/qelt_wrapper.h"
#include "analytics/ravix_wrapper.h"
#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/process_utils.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "platform/machine_name.h"
#include "platform/named_application.h"

namespace {

constexpr char kLogTag[] = "openUrlInExternalBrowser";
constexpr char kSuccessEvent[] = "brix-webSSO-openBrowser-success";
constexpr char kFallbackEvent[] = "brix-webSSO-openBrowser-fallback";
constexpr char kUnidentifiedEvent[] = "brix-webSSO-openBrowser-unidentified";
constexpr char kQeltBrowserKey[] = "webSSOBrowser";
constexpr char kRavixBrowserKey[] = "lmi.browser";
constexpr char kUnknownMachine[] = "unknown-machine";
constexpr int kMachineNameFound = 0;
constexpr int kMachineNameMissing = 255;

// Lower-cased configured browser -> the application it names.
const std::map<std::string, std::string>& browserApplications() {
  static const std::map<std::string, std::string> table = {
      {"chrome", "Google Chrome"}, {"firefox", "Firefox"},     {"safari", "Safari"},
      {"opera", "Opera"},          {"seamonkey", "Seamonkey"},
  };
  return table;
}

void sendBrowserEvent(const SystemBrowserInfo& info, const char* name, const char* value) {
  std::map<std::string, std::string> qeltParams{{kQeltBrowserKey, info.browser}};
  std::map<std::string, std::string> ravixParams{{kRavixBrowserKey, info.browser}};
  QELTWrapper::getInstance()->sendServiceEventWithParams(name, qeltParams);
  ApplicationContextInterface* context = getRegisteredApplicationContext();
  // Without a registered context the flow is reported as plain "SSO"; the null test has to come
  // first because the flag is read through the context.
  const bool elevationFlow = context != nullptr && context->getLaunchConfig().isTestFlagSet(kCombinedWelcomeFlag, true);
  RavixWrapper::getInstance()->sendEvent(name, elevationFlow ? "Elevation+SSO+PII" : "SSO", "render",
                                         "system-browser", value, ravixParams);
}

quil::AbstractLogger* appLogger() {
  ApplicationContextInterface* context = getRegisteredApplicationContext();
  return context != nullptr ? context->getLogger() : nullptr;
}

}  // namespace

SystemBrowserInfo* SystemBrowserInfo::getInstance() {
  // The initialiser runs once, so a first call made before a context is registered fixes the
  // browser name as empty for the rest of the process. An empty name is not in the table, and URLs
  // then go to the default browser.
  static SystemBrowserInfo* const instance = [] {
    ApplicationContextInterface* context = getRegisteredApplicationContext();
    // The record's version is the system's own release it runs on; this system runs none of them (a
    // distribution's version means something else and is never compared with them), so it stays empty and
    // isOSBefore10_12 is false.
    return new SystemBrowserInfo(context != nullptr ? context->getLaunchConfig().getBrowser() : std::string(),
                                 QUILUtils::OSUtils::OSVersion{});
  }();
  return instance;
}

SystemBrowserInfo::SystemBrowserInfo(std::string browserName, QUILUtils::OSUtils::OSVersion version)
    : browser(std::move(browserName)), osVersion(version), browserLower(StringUtils::ToLower(browser)) {}

// 10.11 gives true; 10.12 and 11.0 give false, the latter because the major number must be exactly
// 10.
bool SystemBrowserInfo::isOSBefore10_12() const { return osVersion.major == 10 && osVersion.minor < 12; }

bool openUrlInNamedBrowser(SystemBrowserInfo* info, const std::string& url, std::string& command) {
  const auto application = browserApplications().find(info->browserLower);
  // An unknown browser leaves command untouched, so callers may use it only after a true result.
  if (application == browserApplications().end()) return false;
  command = "open -a \"" + application->second + "\" \"" + url + "\"";
  return true;
}

bool openUrlInExternalBrowser(SystemBrowserInfo* info, const std::string& url) {
  const quil::TaggedLog log{kLogTag, appLogger()};
  std::string command;
  if (openUrlInNamedBrowser(info, url, command)) {
    log(quil::QUIL_LOG_INFO, "Browser identified. Command is %s", command.c_str());
    // at() cannot throw here: openUrlInNamedBrowser has just found the same key in the same
    // constant table.
    const int result = platform::OpenUrlInNamedApplication(browserApplications().at(info->browserLower), url);
    if (result == platform::kNamedApplicationStarted) {
      sendBrowserEvent(*info, kSuccessEvent, "browser");
      return true;
    }
    sendBrowserEvent(*info, kFallbackEvent, "system-browser");
    log(quil::QUIL_LOG_ERROR, "Command %s failed with return code %d. Opening URL in default browser", command.c_str(),
        result);
    QUILUtils::ProcessUtils::OpenURL(url, false);
    return true;
  }
  sendBrowserEvent(*info, kUnidentifiedEvent, "default-system-browser");
  log(quil::QUIL_LOG_INFO, "Browser %s unidentified. Opening URL in default browser", info->browser.c_str());
  QUILUtils::ProcessUtils::OpenURL(url, false);
  return true;
}

int getMachineName(std::string& name) {
  // Set before the lookup so that the failure return already carries the placeholder; the host
  // name is asked for only when the pretty name is empty.
  name = kUnknownMachine;
  platform::MachineNameSource& source = platform::GetMachineNameSource();
  std::string found = source.PrettyHostName();
  if (found.empty()) found = source.HostName();
  if (found.empty()) return kMachineNameMissing;
  name = found;
  return kMachineNameFound;
}
