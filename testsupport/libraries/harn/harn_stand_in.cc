// Stand-in of the maker's product installer library "MorvaHARN.so" for tests and for runs against the loopback
// services. It answers both users of the library as the real one does: the install workflow (harn_startWorkflow,
// harn_startWorkflowWithData, harn_getInstallStatus, harn_freeString) and the application context's question
// about what is installed (harn_createLibraryRef, harn_getInstalledPackagesInfo, harn_freeLibraryRef).
//
// A run plays the scenario the installer hands it: the element <harnScenario> of the package-set text (the
// desktop application's description from the applications list); without one there, the <harnScenario> of
// "packages/ApplicationInfo.xml" below the data's sourcePath, else beside the folder the library was installed in
// (found through the name of the sealed copy the verified loader maps, "/memfd:<path>"), as the ESD layout holds
// it. The scenario, its attributes optional:
//
//   <harnScenario root="<system root>" record="<file>" version="9.1.0" stepMs="0" pollMs="5" result="0"
//                 status="<status text of a failed run>">      (version: else the first <version> of its document)
//     <step kind="download-start|download-end|download-error|error|install-start|progress" progress="40"
//           code="206" recoverable="true" subError="3"/>
//     <install what="desktop-app|library|install-helper|setup|autostart" from="<folder, file or http URL>"/>
//     <hold until="<file>"/>
//   </harnScenario>
//
// Each step is one callback from the library's own thread, which blocks on the answer: 0 goes on; 2 waits and asks
// again with a plain progress record every pollMs; 3 sends the step again; 4 ends the run (215, or the error's
// code when it was not recoverable); 5 goes on, a 212 retry reading the proxy credentials from the record. An
// hold keeps the run where it is (recording "holding <file>") until the file exists, looked for every pollMs. An
// install copies what `from` holds to the installer's Linux layout below `root` (a file's ".p7s" with it):
//   desktop-app     <root>/opt/Utilities/Morva Lumera/MLM/Lumera.app (a folder's content, or the executable)
//   library         <root>/var/lib/Morva/Morva Desktop Common/Core/MorvaHARN.so
//   install-helper  <root>/var/lib/Morva/Morva Desktop Common/ElevationManager/Morva Installer
//   setup           <root>/var/lib/Morva/Morva Desktop Common/ZARev/Setup
//   autostart       <root>/etc/xdg/autostart/com.morva.MorvaLumera.desktop
// A run that ends with 0 or 6 writes what it installed to "harn-installed-packages.xml" in
// <root>/opt/Utilities/Morva Lumera/, the folder the application context later hands harn_createLibraryRef:
//   <package_installation_info><installed_package_element><name>MLMC</name><version>V</version>...
//
// In ESD and OEM-ESD runs (install modes 1 and 5) the library then installs the installer's own media: the
// packages "packages/ApplicationInfo.xml" names below the media (the data's sourcePath, else the folder above the
// one the library lies in; see esd_packages.h). It checks every package's ZIP against its MD5 segment signature
// file, each reported as a download (types 1 and 2); a package that fails the check is error 205, not recoverable,
// and nothing is installed. It then extracts each one (type 5) below `root` ("" is the system root here) and
// records the media's version for MLMC.
//
// Outside ESD a scenario without steps (or none at all) is the library's own job there: it downloads the package
// set the package data describes and installs it (harn_download.h), below `root` or at the real paths, and
// records the application's version.
//
// `record` gets one line per event: "start mode=<m> data=<sourcePath or ->", "answer <kind> <code> <answer>",
// "credentials user=<u> password=<p>", "installed <what>", "install failed <what>", "segments failed <package>:
// <why>", "installed package <name>", "result <n>".
//
// Built with HARN_STAND_IN_INCOMPLETE it lacks harn_startWorkflow and harn_getInstalledPackagesInfo.
#include <curl/curl.h>
#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/libraries/harn/esd_packages.h"
#include "testsupport/libraries/harn/harn_download.h"
#include "testsupport/libraries/harn/harn_layout.h"
#include "testsupport/libraries/module_file.h"

#define HARN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace fs = std::filesystem;

using harn_stand_in::ProgressRecord;
using harn_stand_in::WorkflowInput;

constexpr int32_t kWait = 2;
constexpr int32_t kResume = 3;
constexpr int32_t kCancel = 4;
constexpr int32_t kRetry = 5;
constexpr int kCancelled = 215;
constexpr int kGenericFailure = 1;
constexpr uint32_t kSegmentCheckFailed = 205;
constexpr uint32_t kEsdMode = 1;
constexpr uint32_t kOemEsdMode = 5;
constexpr uint32_t kProxyAuthentication = 212;
// A run whose answer stays "wait" this long gives up: a broken test fails instead of hanging.
constexpr auto kWaitLimit = std::chrono::minutes(2);

constexpr char kScenarioElement[] = "harnScenario";
constexpr char kApplicationInfo[] = "packages/ApplicationInfo.xml";
constexpr char kInstalledRecord[] = "harn-installed-packages.xml";
constexpr char kLumeraFolder[] = "/opt/Utilities/Morva Lumera";
constexpr char kDesktopCommon[] = "/var/lib/Morva/Morva Desktop Common";
constexpr char kSignatureSuffix[] = ".p7s";

struct Kind {
  const char* name;
  uint32_t type;
};
constexpr Kind kKinds[] = {{"progress", 0},       {"download-start", 1}, {"download-end", 2},
                           {"download-error", 3}, {"error", 4},          {"install-start", 5}};

struct Step {
  bool isInstall = false;
  std::string holdUntil;  // a hold: the file it waits for
  std::string kind = "progress";
  uint32_t type = 0;
  float progress = 0;
  uint32_t code = 0;
  bool recoverable = false;
  uint32_t subError = 0;
  std::string what;
  std::string from;
};

struct Scenario {
  bool found = false;
  std::string root;
  std::string record;
  std::string version;
  std::chrono::milliseconds step{0};
  std::chrono::milliseconds poll{5};
  int result = 0;
  std::string status;
  std::vector<Step> steps;
};

std::mutex g_statusLock;
std::string g_status;  // guarded by g_statusLock: the last failed run's status text

std::string Attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return "";
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

long Number(xmlNodePtr node, const char* name, long fallback) {
  const std::string text = Attribute(node, name);
  return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

bool Named(xmlNodePtr node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

xmlNodePtr FindElement(xmlNodePtr node, const char* name) {
  for (; node != nullptr; node = node->next) {
    if (Named(node, name)) return node;
    if (xmlNodePtr below = FindElement(node->children, name)) return below;
  }
  return nullptr;
}

// The scenario of an XML text, when it holds one.
Scenario ParseScenario(const std::string& text) {
  Scenario scenario;
  if (text.empty()) return scenario;
  xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "scenario.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return scenario;
  if (xmlNodePtr element = FindElement(xmlDocGetRootElement(document), kScenarioElement)) {
    scenario.found = true;
    scenario.root = Attribute(element, "root");
    scenario.record = Attribute(element, "record");
    scenario.version = Attribute(element, "version");
    // Without its own, the version of the application the scenario lies in.
    if (scenario.version.empty()) {
      if (xmlNodePtr version = FindElement(xmlDocGetRootElement(document)->children, "version")) {
        xmlChar* content = xmlNodeGetContent(version);
        if (content != nullptr) {
          scenario.version = reinterpret_cast<const char*>(content);
          xmlFree(content);
        }
      }
    }
    scenario.step = std::chrono::milliseconds(Number(element, "stepMs", 0));
    scenario.poll = std::chrono::milliseconds(Number(element, "pollMs", 5));
    scenario.result = static_cast<int>(Number(element, "result", 0));
    scenario.status = Attribute(element, "status");
    for (xmlNodePtr child = element->children; child != nullptr; child = child->next) {
      Step step;
      if (Named(child, "install")) {
        step.isInstall = true;
        step.what = Attribute(child, "what");
        step.from = Attribute(child, "from");
      } else if (Named(child, "hold")) {
        step.holdUntil = Attribute(child, "until");
        if (step.holdUntil.empty()) continue;
      } else if (Named(child, "step")) {
        const std::string kind = Attribute(child, "kind");
        if (!kind.empty()) step.kind = kind;
        for (const Kind& known : kKinds) {
          if (step.kind == known.name) step.type = known.type;
        }
        step.progress = static_cast<float>(std::strtod(Attribute(child, "progress").c_str(), nullptr));
        step.code = static_cast<uint32_t>(Number(child, "code", 0));
        step.recoverable = Attribute(child, "recoverable") == "true";
        step.subError = static_cast<uint32_t>(Number(child, "subError", 0));
      } else {
        continue;
      }
      scenario.steps.push_back(step);
    }
  }
  xmlFreeDoc(document);
  return scenario;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return file ? text.str() : std::string();
}

// The library's installed file: the path its sealed copy is named after, or its own path; and its folder.
void ModuleAnchor() {}
std::string LibraryFile() { return stand_in::ModuleInstalledFile(reinterpret_cast<const void*>(&ModuleAnchor)); }
std::string InstalledFolder() { return stand_in::ModuleInstalledFolder(reinterpret_cast<const void*>(&ModuleAnchor)); }

// The sourcePath of the data XML ("<data><sourcePath>...</sourcePath></data>"), or "".
std::string SourcePath(const char* dataXml) {
  if (dataXml == nullptr) return "";
  const std::string text = dataXml;
  xmlDocPtr document = xmlReadMemory(text.data(), static_cast<int>(text.size()), "data.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (document == nullptr) return "";
  std::string path;
  if (xmlNodePtr node = FindElement(xmlDocGetRootElement(document), "sourcePath")) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content != nullptr) {
      path = reinterpret_cast<const char*>(content);
      xmlFree(content);
    }
  }
  xmlFreeDoc(document);
  return path;
}

Scenario FindScenario(const WorkflowInput& input, const std::string& sourcePath) {
  Scenario scenario = ParseScenario(input.packageData != nullptr ? input.packageData : "");
  if (!scenario.found && !sourcePath.empty()) scenario = ParseScenario(ReadText(sourcePath + "/" + kApplicationInfo));
  if (!scenario.found) {
    const std::string folder = InstalledFolder();
    if (!folder.empty()) scenario = ParseScenario(ReadText(folder + "/../" + kApplicationInfo));
  }
  return scenario;
}

class Run {
 public:

  Run(const WorkflowInput& input, Scenario scenario, harn_stand_in::EsdMedia media)
      : input_(input), scenario_(std::move(scenario)), media_(std::move(media)) {}

  int play(const std::string& sourcePath) {
    record("start mode=" + std::to_string(input_.installMode) + " data=" + (sourcePath.empty() ? "-" : sourcePath));
    int result = scenario_.result;
    const std::string packageData = input_.packageData != nullptr ? input_.packageData : "";
    const bool esd = input_.installMode == kEsdMode || input_.installMode == kOemEsdMode;
    if (scenario_.steps.empty() && !esd && !harn_stand_in::PackagesOf(packageData).empty()) {
      result = download(packageData);
    }
    for (const Step& step : scenario_.steps) {
      if (scenario_.step.count() > 0) std::this_thread::sleep_for(scenario_.step);
      if (step.isInstall) {
        if (!install(step)) {
          result = kGenericFailure;
          break;
        }
        continue;
      }
      if (!step.holdUntil.empty()) {
        if (!hold(step.holdUntil)) {
          result = kGenericFailure;
          break;
        }
        continue;
      }
      const int ended = callback(step);
      if (ended >= 0) {
        result = ended;
        break;
      }
    }
    if (result == 0 && !media_.packages.empty()) result = installMedia();
    if (result == 0 || result == 6) writeInstalledRecord();
    record("result " + std::to_string(result));
    return result;
  }

 private:
  // The library's own job: the package set downloaded and installed; the run's result.
  int download(const std::string& packageData) {
    harn_stand_in::DownloadRun run;
    run.packageData = packageData;
    run.root = scenario_.root;
    run.libraryFile = LibraryFile();
    run.record = [this](const std::string& line) { record(line); };
    const int result = harn_stand_in::DownloadAndInstall(run, [this](const harn_stand_in::DownloadReport& report) {
      Step step;
      step.type = report.type;
      for (const Kind& known : kKinds) {
        if (known.type == report.type) step.kind = known.name;
      }
      step.progress = report.progress;
      step.code = report.code;
      step.recoverable = report.recoverable;
      return callback(step);
    });
    installedAtRoot_ = result == 0;
    return result;
  }

  // Plays one step until the installer's answer lets it go on; -1 to go on, else the run's result.
  int callback(const Step& step) {
    for (;;) {
      ProgressRecord sent = makeRecord(step);
      int32_t answer = input_.progressCallback(&sent);
      record("answer " + step.kind + " " + std::to_string(step.code) + " " + std::to_string(answer));
      const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
      while (answer == kWait) {
        if (std::chrono::steady_clock::now() > deadline) return kGenericFailure;
        std::this_thread::sleep_for(scenario_.poll);
        // Asks again with the pending record as plain progress: its error stays named, not reported anew.
        sent.type = 0;
        sent.proxyUserName = nullptr;
        sent.proxyPassword = nullptr;
        answer = input_.progressCallback(&sent);
        if (answer != kWait) record("answer poll " + std::to_string(step.code) + " " + std::to_string(answer));
      }
      const bool fatal = step.type == 4 && step.code != 0 && !step.recoverable;
      switch (answer) {
        case kResume:
          continue;
        case kCancel:
          return fatal ? static_cast<int>(step.code) : kCancelled;
        case kRetry:
          if (sent.errorCode == kProxyAuthentication) {
            record(std::string("credentials user=") + (sent.proxyUserName ? sent.proxyUserName : "") +
                   " password=" + (sent.proxyPassword ? sent.proxyPassword : ""));
          }
          return -1;
        default:
          return fatal ? static_cast<int>(step.code) : -1;
      }
    }
  }

  // Waits for the file; false when it did not come within the wait limit.
  bool hold(const std::string& file) {
    record("holding " + file);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    std::error_code error;
    while (!fs::exists(file, error)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::max(scenario_.poll, std::chrono::milliseconds(1)));
    }
    return true;
  }

  static Step Report(const char* kind, uint32_t type, float progress, uint32_t code = 0) {
    Step step;
    step.kind = kind;
    step.type = type;
    step.progress = progress;
    step.code = code;
    return step;
  }

  // The media's packages: every one checked against its segment signatures first, then each one extracted. The
  // checks run side by side from the start; each package's reports wait for its own check, in order.
  int installMedia() {
    const size_t count = media_.packages.size();
    std::vector<std::future<std::string>> checks;
    for (const harn_stand_in::EsdPackage& package : media_.packages) {
      checks.push_back(std::async(std::launch::async, [&package] {
        return harn_stand_in::CheckSegments(package.zip, package.signature);
      }));
    }
    for (size_t i = 0; i < count; ++i) {
      const harn_stand_in::EsdPackage& package = media_.packages[i];
      const float share = 50.0f * static_cast<float>(i) / static_cast<float>(count);
      int ended = callback(Report("download-start", 1, share));
      if (ended >= 0) return ended;
      const std::string why = checks[i].get();
      if (!why.empty()) {
        record("segments failed " + package.name + ": " + why);
        ended = callback(Report("error", 4, share, kSegmentCheckFailed));
        return ended >= 0 ? ended : static_cast<int>(kSegmentCheckFailed);
      }
      ended = callback(Report("download-end", 2, 50.0f * static_cast<float>(i + 1) / static_cast<float>(count)));
      if (ended >= 0) return ended;
    }
    for (size_t i = 0; i < count; ++i) {
      const harn_stand_in::EsdPackage& package = media_.packages[i];
      const int ended = callback(Report("install-start", 5, 50.0f + 50.0f * static_cast<float>(i) / static_cast<float>(count)));
      if (ended >= 0) return ended;
      const std::string folder = harn_stand_in::FolderFor(scenario_.root, package.into);
      const std::string why = folder.empty() ? "no folder for " + package.into
                                             : harn_stand_in::ExtractZip(package.zip, folder);
      if (!why.empty()) {
        record("install failed " + package.name + ": " + why);
        return kGenericFailure;
      }
      record("installed package " + package.name);
    }
    const int ended = callback(Report("progress", 0, 100.0f));
    return ended >= 0 ? ended : 0;
  }

  ProgressRecord makeRecord(const Step& step) {
    ProgressRecord sent{};
    if (step.type == 0 || step.type == 2 || step.type == 5) {
      if (step.progress > 0) lastProgress_ = step.progress;
    }
    sent.type = step.type;
    sent.progress = lastProgress_;
    sent.percentComplete = lastProgress_;
    sent.errorCode = step.code;
    sent.recoverable = step.recoverable ? 1 : 0;
    sent.subErrorCode = step.subError;
    return sent;
  }

  bool install(const Step& step) {
    const std::string common = scenario_.root + kDesktopCommon;
    std::string target;
    bool folderTarget = false;
    if (step.what == "desktop-app") {
      target = scenario_.root + kLumeraFolder + "/MLM/Lumera.app";
      folderTarget = true;
    } else if (step.what == "library") {
      target = common + "/Core/MorvaHARN.so";
    } else if (step.what == "install-helper") {
      target = common + "/ElevationManager/Morva Installer";
    } else if (step.what == "setup") {
      target = common + "/ZARev/Setup";
    } else if (step.what == "autostart") {
      target = scenario_.root + "/etc/xdg/autostart/com.morva.MorvaLumera.desktop";
    }
    const bool done = !target.empty() && copy(step.from, target, folderTarget);
    record((done ? "installed " : "install failed ") + step.what);
    return done;
  }

  // A folder's content into the target folder; a file or a URL onto the target file (with its signature when
  // there is one). Executables stay executable for everyone, as installed programs are.
  bool copy(const std::string& from, const std::string& target, bool folderTarget) {
    std::error_code error;
    const fs::path to(target);
    if (from.rfind("http://", 0) == 0) {
      const fs::path file = folderTarget ? to / "Contents/MacOS/Lumera" : to;
      fs::create_directories(file.parent_path(), error);
      if (!Download(from, file.string())) return false;
      Download(from + kSignatureSuffix, file.string() + kSignatureSuffix);
      fs::permissions(file, fs::perms(0755), error);
      return true;
    }
    if (fs::is_directory(from, error)) {
      fs::create_directories(to, error);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, error);
      return !error;
    }
    const fs::path file = folderTarget ? to / "Contents/MacOS/Lumera" : to;
    fs::create_directories(file.parent_path(), error);
    fs::copy_file(from, file, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    if (fs::exists(from + kSignatureSuffix)) {
      fs::copy_file(from + kSignatureSuffix, file.string() + kSignatureSuffix, fs::copy_options::overwrite_existing,
                    error);
    }
    return !error;
  }

  static size_t WriteBody(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  static bool Download(const std::string& url, const std::string& path) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    std::string body;
    long status = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Run::WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const bool fetched = curl_easy_perform(curl) == CURLE_OK &&
                         curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    curl_easy_cleanup(curl);
    if (!fetched) return false;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    return true;
  }

  void writeInstalledRecord() {
    if (scenario_.root.empty() && media_.packages.empty() && !installedAtRoot_) return;
    std::error_code error;
    const fs::path folder = scenario_.root + kLumeraFolder;
    fs::create_directories(folder, error);
    std::ofstream(folder / kInstalledRecord, std::ios::trunc)
        << "<package_installation_info><installed_package_element><name>MLMC</name><version>" << scenario_.version
        << "</version></installed_package_element></package_installation_info>";
  }

  void record(const std::string& line) {
    if (scenario_.record.empty()) return;
    std::ofstream(scenario_.record, std::ios::app) << line << "\n";
  }

  const WorkflowInput& input_;
  const Scenario scenario_;
  const harn_stand_in::EsdMedia media_;
  float lastProgress_ = 0;
  bool installedAtRoot_ = false;  // the run installed at the real paths (no root given)
};

int StartWorkflow(const WorkflowInput* input, const char* dataXml) {
  if (input == nullptr || input->progressCallback == nullptr) return kGenericFailure;
  const std::string sourcePath = SourcePath(dataXml);
  Scenario scenario = FindScenario(*input, sourcePath);
  harn_stand_in::EsdMedia media;
  if (input->installMode == kEsdMode || input->installMode == kOemEsdMode) {
    const std::string folder = InstalledFolder();
    media = harn_stand_in::ReadEsdMedia(!sourcePath.empty() ? sourcePath : folder.empty() ? "" : folder + "/..");
    if (scenario.version.empty()) scenario.version = media.version;
  } else if (scenario.version.empty() && input->packageData != nullptr) {
    scenario.version = harn_stand_in::ApplicationVersionOf(input->packageData);
  }
  const std::string status = scenario.status;
  int result = kGenericFailure;
  // The steps run on the library's own thread, as the library's callbacks do.
  std::thread worker([&] {
    Run run(*input, std::move(scenario), std::move(media));
    result = run.play(sourcePath);
  });
  worker.join();
  std::lock_guard<std::mutex> guard(g_statusLock);
  g_status = result == 0 || result == 6 ? std::string() : status;
  return result;
}

struct LibraryReference {
  std::string packages;
};

}  // namespace

#ifndef HARN_STAND_IN_INCOMPLETE
HARN_EXPORT int harn_startWorkflow(const WorkflowInput* input, void** /*out*/) { return StartWorkflow(input, nullptr); }
#endif

HARN_EXPORT int harn_startWorkflowWithData(const WorkflowInput* input, const char* dataXml, void** /*out*/) {
  return StartWorkflow(input, dataXml);
}

HARN_EXPORT int harn_getInstallStatus(char** status) {
  if (status == nullptr) return kGenericFailure;
  std::lock_guard<std::mutex> guard(g_statusLock);
  *status = g_status.empty() ? nullptr : strdup(g_status.c_str());
  return 0;
}

HARN_EXPORT int harn_freeString(char** status) {
  if (status == nullptr) return kGenericFailure;
  std::free(*status);
  *status = nullptr;
  return 0;
}

// The installation in `folder`: its record of what the library installed there; 1 when there is none.
HARN_EXPORT int harn_createLibraryRef(void** reference, const char* folder) {
  if (reference == nullptr || folder == nullptr) return kGenericFailure;
  std::ifstream record(std::string(folder) + "/" + kInstalledRecord, std::ios::binary);
  if (!record) return kGenericFailure;
  std::ostringstream text;
  text << record.rdbuf();
  *reference = new LibraryReference{text.str()};
  return 0;
}

#ifndef HARN_STAND_IN_INCOMPLETE
// The text lives until the reference is freed.
HARN_EXPORT int harn_getInstalledPackagesInfo(void* reference, char** packages) {
  if (reference == nullptr || packages == nullptr) return kGenericFailure;
  *packages = static_cast<LibraryReference*>(reference)->packages.data();
  return 0;
}
#endif

HARN_EXPORT int harn_freeLibraryRef(void** reference) {
  if (reference == nullptr) return kGenericFailure;
  delete static_cast<LibraryReference*>(*reference);
  *reference = nullptr;
  return 0;
}
