// What the tests of the installer's applet host share: a sandbox (its own operating-system version, the installer's
// bundle, the signed stand-in core and the stand-in apps panel in the maker's shared folder), the local services
// on the loopback (catalogue, static copies, features) with a host table aiming the launch configuration (LOCAL,
// product LMBRIX) at them, a signed-in user with tokens and proxy credentials in the fake context, the download
// engine's delays shortened, and the application log: every line of the application log hook recorded and
// written, as the application writes it, into "ZEPH.log" in the user's log folder.
//
// Thread rules: made and destroyed on the test's main thread. Ownership: owns everything it sets up.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/service_hosts.h"
#include "applet_host/fakes/applet_host_context_fake.h"
#include "applet_host/sdk/fakes/log_hook_fake.h"
#include "applet_host/tests/apps_panel_test_host.h"
#include "applet_host/tests/core_test_host.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_timings.h"
#include "download_engine/fakes/short_dle_timings.h"
#include "foundation/application_log_hook.h"
#include "foundation/file_utils.h"
#include "foundation/log_target_default.h"
#include "foundation/logging_core.h"
#include "foundation/quil_logger.h"
#include "foundation/secure_disk_cache.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/text_format.h"
#include "foundation/xml_parser.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/running_executable.h"
#include "testsupport/build_signing.h"
#include "testsupport/sandbox.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"

namespace lmim_test {

namespace fs = std::filesystem;

inline constexpr char kTag[] = "LMIMMessageManager";
inline constexpr char kSapCode[] = "LMBRIX";
inline constexpr char kProductVersion[] = "5.3.0.48";
inline constexpr char kAccessToken[] = "at-5b7e19c2d04f";
inline constexpr char kRefreshToken[] = "rt-8d2a0f6c93e1";
inline constexpr char kProxyUser[] = "proxy user";
inline constexpr char kProxyPassword[] = "pp-41c7e0b95a";
inline constexpr char kDeviceId[] = "3F2A9C01D4E5";
inline constexpr char kHelperBridgeName[] = "brix-helper-bridge-7";
inline constexpr char kFeaturesPath[] = "/morva-glim-external/core/v3/features";

// A profile JSON of the signed-in user, with both tokens.
inline std::string ProfileJson() {
  return std::string("{\"name\": \"Ann Tester\", \"email\": \"ann@example.com\", \"userId\": \"A1B2@C3.e\", ") +
         "\"access_token\": \"" + kAccessToken + "\", \"refresh_token\": \"" + kRefreshToken + "\"}";
}

// The download engine's delays, short enough that a refused request fails at once.
inline DleTimings FastDownloads() {
  DleTimings t = dle_fakes::ShortDleTimings();
  t.clientPoll = std::chrono::milliseconds(2);
  return t;
}

// Every row of the host table names the local services.
inline ServiceHostTable HostsAt(const std::string& base) {
  ServiceHostTable table;
  for (const char* row : {"PRODUCTION", "STAGE", "LOCAL"}) {
    for (size_t h = 0; h < kServiceHostCount; ++h) table.setAddress(row, static_cast<ServiceHost>(h), base);
  }
  return table;
}

// The application log hook of the tests: each line recorded (as the log hook fake does) and written through the
// application's logger into "ZEPH.log" at TRACE, where the log target's own masking applies as in a run.
class ApplicationLog {
 public:
  explicit ApplicationLog(const std::string& folder) {
    fs::create_directories(folder);
    target_ = std::make_unique<quil::LogTargetDefault>("ZEPHB_Logs");
    if (target_->setLogFile("ZEPH.log", folder.c_str())) {
      target_->setLogLevel(quil::QUIL_LOG_TRACE);
      quil::LoggingCore::getInstance()->registerTarget(target_.get());
      registered_ = true;
    }
    logger_ = std::make_unique<quil::Logger>("ZEPHB_Logs", "", "Setup", "Setup", "ApplicationLog");
    Current() = this;
    QUILUtils::SetApplicationLogHook(&Hook);
  }
  ~ApplicationLog() {
    QUILUtils::SetApplicationLogHook(nullptr);
    Current() = nullptr;
    if (registered_) quil::LoggingCore::getInstance()->unregisterTarget(target_.get());
  }
  ApplicationLog(const ApplicationLog&) = delete;
  ApplicationLog& operator=(const ApplicationLog&) = delete;

  bool written() const { return registered_; }
  std::vector<VaskSDK::LoggedLine> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // The texts of one tag at one level, in order.
  std::vector<std::string> Texts(const std::string& tag, int level) const {
    std::vector<std::string> texts;
    for (const VaskSDK::LoggedLine& line : lines()) {
      if (line.tag == tag && line.level == level) texts.push_back(line.text);
    }
    return texts;
  }
  bool Has(const std::string& tag, int level, const std::string& text) const {
    for (const std::string& logged : Texts(tag, level)) {
      if (logged == text) return true;
    }
    return false;
  }

 private:
  static ApplicationLog*& Current() {
    static ApplicationLog* current = nullptr;
    return current;
  }
  static int Hook(int level, const char* domain, const char* tag, const char*, const char* code, const char* format,
                  ...) {
    ApplicationLog* log = Current();
    if (log == nullptr || format == nullptr) return 0;
    va_list args;
    va_start(args, format);
    const std::string text = QUILUtils::FormatV(format, args);
    va_end(args);
    auto str = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    {
      std::lock_guard<std::mutex> lock(log->mutex_);
      log->lines_.push_back({level, str(domain), str(tag), "", str(code), text});
    }
    const quil::Log_Level written = level <= 10   ? quil::QUIL_LOG_TRACE
                                    : level <= 20 ? quil::QUIL_LOG_DEBUG
                                    : level <= 30 ? quil::QUIL_LOG_INFO
                                    : level <= 40 ? quil::QUIL_LOG_WARN
                                                  : quil::QUIL_LOG_ERROR;
    quil::WriteTaggedLine(log->logger_.get(), written, str(tag).c_str(), str(code).c_str(), text);
    return 0;
  }

  std::unique_ptr<quil::LogTargetDefault> target_;
  std::unique_ptr<quil::Logger> logger_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::vector<VaskSDK::LoggedLine> lines_;
};

class Environment {
 public:
  Environment() : sandbox_((CloseEngineLog(), testsupport::Sandbox::Options().CaptureLog())) {
    SetDleTimingsForTesting(FastDownloads());
    SetOSVersion("12");
    platform::SetRunningExecutablePathForTesting(
        sandbox_.Join("apps/Lumera Installer.app/Contents/MacOS/Lumera Installer"));
    const std::string salt = sandbox_.Join("salt.txt");
    testsupport::WriteFile(salt, "leading-salt\ntrailing-salt\n");
    QUILUtils::SecureDiskCache::SetSaltFileForTesting(salt);
    QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_DESKTOP_COMMON, sharedFolder_);
    started_ = services_.Start();

    LaunchConfig& config = context_.launchConfig;
    config.setServiceHosts(HostsAt(services_.BaseUrl()));
    config.setEnvironment("LOCAL");
    config.setValue("sapCode", kSapCode);
    config.setValue("version", kProductVersion);
    context_.SetAccessToken(kAccessToken);
    context_.SetProxyCredentials(kProxyUser, kProxyPassword);
    context_.SetProfileJson(ProfileJson());
    context_.SetDeviceId(kDeviceId);
    context_.SetHelperBridgeName(kHelperBridgeName);
    context_.SetTempExtractionPath(sandbox_.Join("extraction"));
    fs::create_directories(sandbox_.Join("extraction"));
  }
  ~Environment() {
    CloseEngineLog();
    QUILUtils::SecureDiskCache::SetSaltFileForTesting("");
    platform::SetRunningExecutablePathForTesting("");
    ResetDleTimingsForTesting();
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The local services answer and the sandbox holds the maker's shared folder.
  bool ok() const { return started_ && trust_.ok() && log_.written() && sharedFolder_.rfind(sandbox_.root(), 0) == 0; }

  // The running system's version as os-release names it ("12", "2.0").
  void SetOSVersion(const std::string& versionId) {
    testsupport::WriteFile(sandbox_.Path("/etc/os-release"),
                           "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"" + versionId + "\"\n");
  }

  // The signed stand-in core in the shared folder, with a scenario ("" for the defaults).
  void PlaceCore(const std::string& scenario = "") {
    ASSERT_TRUE(testsupport::PlaceSignedFile(APPLET_CORE_STAND_IN, corePath()));
    fs::remove(coreFolder() + "/record.xml");
    if (scenario.empty()) {
      fs::remove(coreFolder() + "/scenario.xml");
    } else {
      testsupport::WriteFile(coreFolder() + "/scenario.xml", scenario);
    }
  }
  // The stand-in apps panel in the shared folder, playing one of the shared scenarios for the launch
  // configuration's product.
  void PlacePanel(const std::string& scenario) {
    fs::remove_all(panelFolder());
    fs::create_directories(panelFolder());
    fs::copy_file(APPS_PANEL_APPLET_MODULE, panelFolder() + "/AppsPanel_BL.so", fs::copy_options::overwrite_existing);
    QUILUtils::XMLParser document;
    void* root = nullptr;
    ASSERT_TRUE(document.initWithXMLPath(std::string(APPS_PANEL_SCENARIOS) + "/" + scenario));
    ASSERT_TRUE(document.getRootNode(root));
    ASSERT_TRUE(document.addAttributeToNode(root, "context", std::string(kSapCode) + "_" + kProductVersion));
    ASSERT_TRUE(document.writeXMLToFilePathInUTF8(panelFolder() + "/scenario.xml", false));
  }
  // A scenario of the panel given as text.
  void PlacePanelScenario(const std::string& scenario) {
    fs::remove_all(panelFolder());
    fs::create_directories(panelFolder());
    fs::copy_file(APPS_PANEL_APPLET_MODULE, panelFolder() + "/AppsPanel_BL.so", fs::copy_options::overwrite_existing);
    testsupport::WriteFile(panelFolder() + "/scenario.xml", scenario);
  }

  std::string coreFolder() const { return sharedFolder_ + "/Core"; }
  std::string corePath() const { return coreFolder() + "/Core.so"; }
  std::string panelFolder() const { return sharedFolder_ + "/Applets/AppsPanel_BL"; }

  // What the stand-in core and the stand-in panel recorded.
  std::vector<std::string> CoreRecord(const std::string& query) const { return RecordValues(coreFolder(), query); }
  int CoreRecordCount(const std::string& query) const { return RecordCount(coreFolder(), query); }
  std::vector<std::string> PanelRecord(const std::string& query) const { return RecordValues(panelFolder(), query); }
  int PanelRecordCount(const std::string& query) const { return RecordCount(panelFolder(), query); }

  // The catalogue cache as the landed cache reads it back; nullopt when it does not read.
  std::optional<std::string> CachedCatalogue() const {
    std::string base;
    if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, base)) return std::nullopt;
    QUILUtils::SecureDiskCache cache(base + "/com.morva.mlmc.apps/products_zeph");
    std::string data;
    std::string cookie;
    if (!cache.readCacheFile(data, cookie)) return std::nullopt;
    return data;
  }
  void RemoveCachedCatalogue() const {
    std::string base;
    if (QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, base)) {
      fs::remove_all(base + "/com.morva.mlmc.apps");
    }
  }

  // The GET requests that reached one path of the local services (the target without its query).
  std::vector<testsupport::RecordedRequest> GetsTo(const std::string& path) const {
    std::vector<testsupport::RecordedRequest> found;
    for (const testsupport::RecordedRequest& request : services_.Requests()) {
      if (request.method == "GET" && request.Path() == path) found.push_back(request);
    }
    return found;
  }
  std::vector<testsupport::RecordedRequest> Gets() const {
    std::vector<testsupport::RecordedRequest> found;
    for (const testsupport::RecordedRequest& request : services_.Requests()) {
      if (request.method == "GET") found.push_back(request);
    }
    return found;
  }

  // Fails the test when a token or the proxy password reached a line of the log hook, of the library log route,
  // or any log file of the user (the application log and the download engine's "DLM.log" among them).
  void ExpectNoSecretLogged() {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const VaskSDK::LoggedLine& line : log_.lines()) texts.emplace_back("hook line", line.text + line.code);
    for (const testing_log::Line& line : sandbox_.log().lines()) texts.emplace_back("library line", line.text);
    std::error_code error;
    size_t files = 0;
    for (const auto& file : fs::recursive_directory_iterator(sandbox_.logsFolder(), error)) {
      if (!file.is_regular_file(error)) continue;
      ++files;
      texts.emplace_back(file.path().string(), testsupport::ReadFile(file.path()));
    }
    EXPECT_GE(files, 2u) << "the application log and the engine's log";
    for (const char* secret : {kAccessToken, kRefreshToken, kProxyPassword}) {
      for (const auto& [where, text] : texts) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the " << where << ": " << text;
      }
    }
  }

  testsupport::Sandbox& sandbox() { return sandbox_; }
  testsupport::LocalServices& services() { return services_; }
  applet_host_fakes::FakeAppletHostContext& context() { return context_; }
  LaunchConfig& config() { return context_.launchConfig; }
  ApplicationLog& log() { return log_; }

 private:
  static void CloseEngineLog() {
    while (dleLogger::isInitialised()) dleLogger::closeLogger();
  }
  static std::vector<std::string> RecordValues(const std::string& folder, const std::string& query) {
    QUILUtils::XMLParser record;
    std::vector<std::string> values;
    if (record.initWithXMLPath(folder + "/record.xml")) record.stringValueListForXQuery(query, values, nullptr);
    return values;
  }
  static int RecordCount(const std::string& folder, const std::string& query) {
    QUILUtils::XMLParser record;
    int count = 0;
    if (record.initWithXMLPath(folder + "/record.xml")) record.getNodeListForXQuery(query, &count);
    return count;
  }

  testsupport::Sandbox sandbox_;
  testsupport::ScopedBuildSigningTrust trust_;
  platform::FakeProxySettings direct_;
  testsupport::LocalServices services_{LOCAL_SERVICES_FIXTURES};
  applet_host_fakes::FakeAppletHostContext context_;
  ApplicationLog log_{sandbox_.logFolder()};
  std::string sharedFolder_;
  bool started_ = false;
};

}  // namespace lmim_test
