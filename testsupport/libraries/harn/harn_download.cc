#include "testsupport/libraries/harn/harn_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "foundation/xml_parser.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/asset_downloader.h"
#include "package_manager/pdm_records.h"
#include "platform/descriptor_walk.h"
#include "platform/file_bytes.h"

namespace harn_stand_in {
namespace {

namespace fs = std::filesystem;
namespace pdm = morva::PackageDownloadManager;

constexpr char kCacheFolder[] = "/var/lib/Morva/HARNStandIn";
constexpr char kManifestName[] = "manifest.xml";
constexpr char kLumeraApp[] = "/opt/Utilities/Morva Lumera/MLM/Lumera.app";
constexpr char kDesktopCommon[] = "/var/lib/Morva/Morva Desktop Common";
constexpr char kAutostart[] = "/etc/xdg/autostart";
constexpr char kSignatureSuffix[] = ".p7s";
constexpr char kLibraryName[] = "MorvaHARN.so";
// How often a running download's progress goes to the installer (its end goes at once).
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr float kDownloadShare = 80;
constexpr int kGenericFailure = 1;
constexpr int kDownloadFailure = 201;  // the installer's code of a download that failed without a cause
constexpr uint32_t kTypeProgress = 0;
constexpr uint32_t kTypeDownloadStart = 1;
constexpr uint32_t kTypeDownloadEnd = 2;
constexpr uint32_t kTypeError = 4;
constexpr uint32_t kTypeInstallStart = 5;
constexpr uint32_t kEnds = pdm::PDMStatus::kResumableError | pdm::PDMStatus::kFatalError | pdm::PDMStatus::kClosed |
                           pdm::PDMStatus::kCompleted;

// What a package's entry is installed as: its name in the package, what it is and where it goes below the root.
struct Placement {
  const char* entry;
  const char* what;
  std::string target;
};

std::vector<Placement> Placements() {
  const std::string common = kDesktopCommon;
  return {{"Lumera.app", "desktop-app", kLumeraApp},
          {kLibraryName, "library", common + "/Core/" + kLibraryName},
          {"Morva Installer", "install-helper", common + "/ElevationManager/Morva Installer"},
          {"Setup", "setup", common + "/ZARev/Setup"},
          {"Core.so", "applet-core", common + "/Core/Core.so"},
          {"Applets", "applets", common + "/Applets"},
          {"com.morva.MorvaLumera.desktop", "autostart", std::string(kAutostart) + "/com.morva.MorvaLumera.desktop"}};
}

std::vector<std::string> Values(const std::string& xml, const std::string& query) {
  QUILUtils::XMLParser parser;
  std::vector<std::string> values;
  int count = 0;
  if (parser.initWithXMLString(xml)) parser.stringValueListForXQuery(query, values, &count);
  return values;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A name that makes one path component as it is.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// A folder of root's that nobody else may enter or change: made 0700 when missing; an existing one must be a
// folder (no link) of this process's user, and loses any group or other rights.
bool PrivateFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  const bool ours = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
                    ((status.st_mode & 077) == 0 || fchmod(fd, 0700) == 0);
  close(fd);
  return ours;
}

class PackageSetRun {
 public:
  PackageSetRun(const DownloadRun& run, const DownloadReporter& report) : run_(run), report_(report) {}

  int perform() {
    const std::vector<PackageAddress> packages = PackagesOf(run_.packageData);
    if (packages.empty()) return fail("no package to download", kGenericFailure, false);
    std::error_code error;
    const std::string cache = run_.root + kCacheFolder;
    fs::create_directories(fs::path(cache).parent_path(), error);
    if (!PrivateFolder(cache)) return fail("cache folder " + cache + " refused", kGenericFailure, false);
    if (const int ended = send({kTypeDownloadStart, 0, 0, false}); ended >= 0) return ended;
    std::vector<std::string> folders;
    for (size_t i = 0; i < packages.size(); ++i) {
      const std::string folder = cache + "/" + packages[i].name;
      if (!PrivateFolder(folder)) return fail("package folder " + folder + " refused", kGenericFailure, false);
      const float from = kDownloadShare * static_cast<float>(i) / static_cast<float>(packages.size());
      const float to = kDownloadShare * static_cast<float>(i + 1) / static_cast<float>(packages.size());
      record("download " + packages[i].name);
      if (const int ended = downloadPackage(packages[i], folder, from, to); ended >= 0) return ended;
      record("downloaded " + packages[i].name);
      folders.push_back(folder);
    }
    if (const int ended = send({kTypeDownloadEnd, kDownloadShare, 0, false}); ended >= 0) return ended;
    if (const int ended = send({kTypeInstallStart, kDownloadShare, 0, false}); ended >= 0) return ended;
    if (!install(folders)) return fail("install failed", kGenericFailure, false);
    // Installed: what the cache held for the next run is of no use any more.
    removeCache(cache, packages);
    if (const int ended = send({kTypeProgress, 100, 0, false}); ended >= 0) return ended;
    return 0;
  }

 private:
  // -1 to go on, else the run's result.
  int send(const DownloadReport& report) {
    const int answer = report_(report);
    return answer >= 0 ? answer : -1;
  }

  int fail(const std::string& why, int code, bool recoverable) {
    record("failed " + why + " code=" + std::to_string(code));
    const int answer = report_({kTypeError, lastProgress_, static_cast<uint32_t>(code), recoverable});
    return answer >= 0 ? answer : code;
  }

  // Fetches one package into its folder, again after each retry of a recoverable failure; -1 when it is there.
  int downloadPackage(const PackageAddress& package, const std::string& folder, float from, float to) {
    for (;;) {
      bool recoverable = false;
      const int code = fetch(package, folder, from, to, recoverable);
      if (code <= 0) return code == 0 ? -1 : -code;  // -code: the installer ended the run while it ran
      record("failed download " + package.name + " code=" + std::to_string(code));
      const int answer = report_({kTypeError, lastProgress_, static_cast<uint32_t>(code), recoverable});
      if (answer >= 0) return answer;
      record("retry " + package.name);
    }
  }

  // 0 when the package is downloaded and unpacked; the installer's error code; or minus the run's result when
  // the installer ended it during the download.
  int fetch(const PackageAddress& package, const std::string& folder, float from, float to, bool& recoverable) {
    // The manifest, fetched afresh every time.
    pdm::PDMInputStruct manifest;
    manifest.workflowKind = pdm::kWorkflowSingleFile;
    manifest.initiatorUrl = package.manifestUrl;
    manifest.operationLocation = folder;
    manifest.fileName = kManifestName;
    manifest.validateSignature = false;
    manifest.preferences.singleStream = true;
    std::error_code error;
    fs::remove(folder + "/" + kManifestName, error);
    if (const int code = runWorkflow(manifest, from, from, recoverable); code != 0) return code;
    std::string manifestText;
    if (!platform::ReadFileBytes(folder + "/" + kManifestName, manifestText) || manifestText.empty()) {
      return kDownloadFailure;
    }

    // Its archive: checked against the segment signature file, resumed from what an earlier run left, unpacked.
    pdm::PDMInputStruct archive;
    archive.workflowKind = pdm::kWorkflowManifestText;
    archive.initiatorUrl = package.manifestUrl;
    archive.initiatorData = manifestText;
    archive.operationLocation = folder;
    archive.validateSignature = false;
    return runWorkflow(archive, from, to, recoverable);
  }

  int runWorkflow(const pdm::PDMInputStruct& input, float from, float to, bool& recoverable) {
    pdm::AssetDownloadHandle handle;
    if (handle.initialize(input) != 0 || handle.startWorkflow() != 0) return kDownloadFailure;
    pdm::PDMProgressStruct progress;
    for (;;) {
      handle.getCurrentProgress(progress);
      if ((progress.status & kEnds) != 0) break;
      const float percent = progress.percentage < 0 ? 0 : static_cast<float>(progress.percentage);
      const float now = from + (to - from) * percent / 100;
      if (now > lastProgress_) lastProgress_ = now;
      if (const int ended = send({kTypeProgress, lastProgress_, 0, false}); ended >= 0) {
        return -ended;  // the handle cancels the download as it goes; its files stay for the next run
      }
      handle.waitForEndAtMost(kProgressInterval);  // the end is answered at once, not at the next report
    }
    if (progress.status == pdm::PDMStatus::kCompleted) return 0;
    pdm::PDMErrorStruct failure;
    handle.getCurrentError(failure);
    recoverable = progress.status == pdm::PDMStatus::kResumableError && failure.resumable;
    const int code = pdm::AssetDownloader::InstallErrorCode(failure.errorType);
    return code == 0 ? kDownloadFailure : code;
  }

  bool install(const std::vector<std::string>& folders) {
    bool libraryInstalled = false;
    for (const Placement& placement : Placements()) {
      for (const std::string& folder : folders) {
        const fs::path from = fs::path(folder) / placement.entry;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(from, error))) continue;
        if (!copy(from, run_.root + placement.target)) {
          record(std::string("install failed ") + placement.what);
          return false;
        }
        record(std::string("installed ") + placement.what);
        if (std::string(placement.what) == "library") libraryInstalled = true;
        break;
      }
    }
    if (!libraryInstalled && !run_.libraryFile.empty()) {
      const std::string target = run_.root + kDesktopCommon + "/Core/" + kLibraryName;
      if (!copy(run_.libraryFile, target)) {
        record("install failed library");
        return false;
      }
      record("installed library");
    }
    return true;
  }

  // A folder's tree over the target folder, or a file (with its signature when there is one) onto the target.
  static bool copy(const fs::path& from, const std::string& target) {
    std::error_code error;
    const fs::path to(target);
    fs::create_directories(to.parent_path(), error);
    if (fs::is_directory(fs::symlink_status(from, error))) {
      fs::create_directories(to, error);
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                             fs::copy_options::copy_symlinks, error);
      return !error;
    }
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    const fs::path signature = from.string() + kSignatureSuffix;
    if (fs::exists(signature, error)) {
      fs::copy_file(signature, to.string() + kSignatureSuffix, fs::copy_options::overwrite_existing, error);
    }
    return !error;
  }

  // The packages' folders of the cache, then the cache itself when nothing else is in it; by descriptors, no link
  // followed.
  void removeCache(const std::string& cache, const std::vector<PackageAddress>& packages) {
    const platform::UniqueFd folder = platform::OpenFolder(cache);
    if (!folder.valid()) return;
    for (const PackageAddress& package : packages) {
      std::string error;
      if (!platform::RemoveTreeAt(folder.get(), package.name, &error)) {
        record("cache kept " + package.name + " " + error);
      }
    }
    std::string name;
    const platform::UniqueFd parent = platform::OpenParentFolder(cache, name);
    if (parent.valid() && unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) record("cache removed");
  }

  void record(const std::string& line) {
    if (run_.record) run_.record(line);
  }

  const DownloadRun& run_;
  const DownloadReporter& report_;
  float lastProgress_ = 0;
};

}  // namespace

std::vector<PackageAddress> PackagesOf(const std::string& packageData) {
  std::vector<PackageAddress> packages;
  if (packageData.empty()) return packages;
  const std::vector<std::string> bases = Values(packageData, "//cdn/secure");
  const std::string base = bases.empty() ? std::string() : Trimmed(bases.front());
  for (const std::string& value : Values(packageData, "//packageSets/packageSet/packages/package/manifestUrl")) {
    const std::string address = Trimmed(value);
    PackageAddress package;
    if (address.rfind("https://", 0) == 0 || address.rfind("http://", 0) == 0) {
      package.manifestUrl = address;
    } else if (!address.empty() && address.front() == '/' && !base.empty()) {
      package.manifestUrl = base + address;
    } else {
      continue;
    }
    // The folder the manifest lies in names the package: ".../packages/Lumera/manifest.xml" is "Lumera".
    const std::string path = package.manifestUrl.substr(0, package.manifestUrl.find_first_of("?#"));
    const size_t last = path.rfind('/');
    const size_t previous = last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
    if (previous == std::string::npos) continue;
    package.name = path.substr(previous + 1, last - previous - 1);
    if (!IsPlainName(package.name)) continue;
    packages.push_back(package);
  }
  return packages;
}

std::string ApplicationVersionOf(const std::string& packageData) {
  const std::vector<std::string> versions = Values(packageData, "/application/version");
  return versions.empty() ? std::string() : Trimmed(versions.front());
}

int DownloadAndInstall(const DownloadRun& run, const DownloadReporter& report) {
  return PackageSetRun(run, report).perform();
}

}  // namespace harn_stand_in
