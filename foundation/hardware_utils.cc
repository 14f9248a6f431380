/*
 * Builds the machine's summary as one line of JSON and keeps a copy of it in the user's log
 * folder. `FetchHardwareSummary` first looks for a marker file whose content, when readable, is
 * returned in place of a collection. Otherwise it gathers the operating system's facts, then the
 * hardware's under a guard of its own, so that a failing query costs one part and not the whole
 * text. The copy is written last, after the caller's string is set, with the rights of the user
 * who owns the log folder.
 */
#include "foundation/hardware_utils.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "foundation/cpu_utils.h"
#include "foundation/file_utils.h"
#include "foundation/gpu_utils.h"
#include "foundation/log_route.h"
#include "foundation/memory_utils.h"
#include "foundation/os_utils.h"
#include "foundation/string_utils.h"
#include "foundation/switch_to_login_user.h"
#include "platform/atomic_file_writer.h"
#include "platform/console_user.h"
#include "platform/descriptor_walk.h"
#include "platform/hardware_sources.h"
#include "platform/unique_fd.h"
#include "platform/user_identity.h"
#include "platform/well_known_folders.h"

namespace QUILUtils::HardwareUtils {
namespace {

constexpr char kLogTag[] = "HardwareUtils";
constexpr char kMarkerLogTag[] = "checkHardwareRequirements";
constexpr char kMakerFolder[] = "Lumera";
constexpr char kProductFolder[] = "MLM";
constexpr char kMarkerFileName[] = "HWCheckMarker.trace";
constexpr char kSummaryCopyName[] = "hardwareConfig.json";
constexpr char kDesktopApplication[] = "MLM/Lumera.app";
constexpr mode_t kSummaryFileMode = 0600;  // in the user's private log folder

using platform::UniqueFd;

// Each query that fails is logged and its key left out. There is no flag to set here, so a missing
// operating-system value does not mark the summary incomplete.
Json::Value OperatingSystem(void* logger) {
  Json::Value os(Json::objectValue);
  os["type"] = OSUtils::kOSTypeName;
  // Version text and name are both derived from this structure, so a failure here skips the two of
  // them, while the architecture below is still queried.
  OSUtils::OSVersion version;
  if (!OSUtils::GetCurrentOSVersion(version)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetCurrentOSVersion API Failed");
  } else {
    std::string text;
    if (!OSUtils::GetOSVersionStringFromOSVersion(version, text) || text.empty()) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
                 "In HardwareUtils::FetchHardwareSummary. GetOSVersionStringFromOSVersion API Failed");
    } else {
      os["version"] = text;
    }
    std::string name;
    if (!OSUtils::GetCurrentOSName(version, name) || name.empty()) {
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
                 "In HardwareUtils::FetchHardwareSummary. GetCurrentOSName API Failed");
    } else {
      os["name"] = name;
    }
  }
  OSUtils::OSBitness bitness;
  if (!OSUtils::GetCurrentOSBitness(bitness)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetCurrentOSBitness API Failed");
  } else {
    // The numeric value of the enumerator goes out as text, like the other values of the summary.
    os["architecture"] = std::to_string(static_cast<int>(bitness));
  }
  return os;
}

// The parts collected under the guard; each missing part marks the summary incomplete.
void CollectHardware(Json::Value& root, bool& incomplete, void* logger) {
  std::map<std::string, std::string> volumes;
  std::string startupVolume;
  // An empty map counts as a failure too, since an empty list would look like a machine without
  // volumes.
  if (!MemoryUtils::GetFreeSpaceOnHD(volumes, logger) || volumes.empty()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetFreeSpaceOnHD API Failed");
    incomplete = true;
  } else if (!MemoryUtils::GetSystemDrive(startupVolume, logger)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetSystemDrive API Failed");
    incomplete = true;
  } else {
    Json::Value list(Json::arrayValue);
    for (const auto& [name, freeSpace] : volumes) {
      Json::Value volume(Json::objectValue);
      // Text "true" or "false", not a JSON boolean, the same form the display records use for this
      // key.
      volume["isPrimary"] = startupVolume.find(name) != std::string::npos ? "true" : "false";
      volume["name"] = name;
      volume["freeSpaceInGB"] = freeSpace;
      list.append(volume);
    }
    root["volumes"] = list;
  }

  std::string memory;
  if (!MemoryUtils::GetMachineRAM(memory, logger) || memory.empty()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetMachineRAM API Failed");
    incomplete = true;
  } else {
    root["ramInGB"] = memory;
  }

  std::map<std::string, std::string> processor;
  if (!CPUUtils::GetCPUDetails(processor, logger) || processor.empty()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetCPUDetails API Failed");
    incomplete = true;
  } else {
    Json::Value details(Json::objectValue);
    for (const auto& [key, value] : processor) details[key] = value;
    root["processor"] = details;
  }

  // The one part without a failure path: it neither logs an error nor marks the summary
  // incomplete.
  std::string ratio;
  StringUtils::DoubleToNativeString(platform::MainDisplayDpiRatio(), ratio);
  root["dpiRatio"] = ratio;

  std::vector<std::map<std::string, std::string>> displays;
  std::string openGLVersion;
  // Success alone is not enough for the displays: devices about which nothing is known yield no
  // record, and the empty list is then reported as missing below. A version of "0" is not empty
  // and counts as present.
  if (!GPUUtils::GetGPUDetails(displays, openGLVersion, logger)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. GetGPUDetails API Failed");
    incomplete = true;
  } else {
    if (openGLVersion.empty()) {
      incomplete = true;
    } else {
      root["openGLVersion"] = openGLVersion;
    }
    if (displays.empty()) {
      incomplete = true;
    } else {
      Json::Value list(Json::arrayValue);
      for (const auto& record : displays) {
        Json::Value display(Json::objectValue);
        for (const auto& [key, value] : record) display[key] = value;
        list.append(display);
      }
      root["displays"] = list;
    }
  }

  std::string application;
  std::string version;
  // The order matters, because `application` is built up in place: base folder, then the bundle's
  // relative path, then the check and the version query on the finished path. Whichever step
  // fails, `mlmVersion` is left out and the summary marked incomplete, without a log line.
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, application) &&
      FileUtils::AppendPath(application, kDesktopApplication) && FileUtils::PathExists(application) &&
      FileUtils::getApplicationVersion(application, version)) {
    root["mlmVersion"] = version;
  } else {
    incomplete = true;
  }
}

// Writes "hardwareConfig.json" into the summary folder (the installer's log folder), private to the user.
void StoreSummaryCopy(const std::string& logsFolder, const std::string& text, void* logger) {
  // The user's logs folder is worked on with the user's rights: what is made there is the user's, and a swapped
  // folder or a planted link reaches nothing of root's.
  SwitchToLoginUser guard(platform::ActingUserForPath(logsFolder));
  // Without the user's rights nothing may be written, so the copy is given up here instead of
  // being made with the rights the process has now.
  if (!guard.ok()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed");
    return;
  }
  // Must come after the switch above, so that folders made on the way belong to the user. An empty
  // result means the folder could not be prepared.
  const std::string folder = platform::PreparePrivateLogFolder(std::string(kMakerFolder) + "/" + kProductFolder);
  if (folder.empty()) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. Failed to create directory at path %s",
               (logsFolder + "/" + kMakerFolder + "/" + kProductFolder).c_str());
    return;
  }
  // The write below is relative to this descriptor, so renaming or replacing the folder's path in
  // between does not redirect it.
  const platform::UniqueFd product = platform::OpenFolder(folder);
  // Replaced whole through a temporary file: a FIFO or link at the name is never opened.
  if (!product.valid() || !platform::WriteFileAtomicallyAt(product.get(), kSummaryCopyName, text, kSummaryFileMode)) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. CreateFileWithContentAtPath API Failed");
  }
}

}  // namespace

bool FetchHardwareSummary(std::string& summary, void* logger, bool* incomplete) {
  try {
    std::string logsFolder;
    std::string folder;
    // Remembered because it decides two things: whether a marker can be looked for, and whether a
    // copy is stored at the end. The summary itself is collected either way.
    bool haveFolder = FileUtils::GetDirectoryPath(FileUtils::PATH_USER_LOGS, logsFolder);
    if (haveFolder) {
      folder = logsFolder;
      haveFolder = FileUtils::AppendPath(folder, kMakerFolder) && FileUtils::AppendPath(folder, kProductFolder);
    }
    if (haveFolder) {
      std::string marker = folder;
      FileUtils::AppendPath(marker, kMarkerFileName);
      // The marker's content is handed over as it stands, without parsing; `incomplete` stays
      // untouched and no copy is written. A marker that exists but cannot be loaded falls through
      // to the normal collection.
      if (FileUtils::PathExists(marker)) {
        LogMessage(logger, quil::QUIL_LOG_INFO, kMarkerLogTag, "Loading local file HWCheckMarker.trace...");
        std::string content;
        if (FileUtils::LoadContentOfFileAtPath(marker, content)) {
          summary = content;
          return true;
        }
      }
    }

    Json::Value root(Json::objectValue);
    root["os"] = OperatingSystem(logger);

    bool missing = false;
    // `root` is filled part by part, so what was gathered before an exception stays in the
    // summary. The operating-system part lies outside this guard, and an exception there fails the
    // whole call.
    try {
      CollectHardware(root, missing, logger);
    } catch (...) {
      missing = true;
      LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
                 "In HardwareUtils::FetchHardwareSummary. Exception in fetching additional summary.");
    }
    if (incomplete != nullptr && missing) *incomplete = true;

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    std::string text = Json::writeString(writer, root) + "\n";
    summary = StringUtils::UTF8ToNative(text);

    // A copy that cannot be written is only logged and the result stays true. An exception from
    // here, though, reaches the outer handler and gives false with `summary` already replaced.
    if (haveFolder) StoreSummaryCopy(logsFolder, summary, logger);
    return true;
  } catch (...) {
    LogMessage(logger, quil::QUIL_LOG_ERROR, kLogTag,
               "In HardwareUtils::FetchHardwareSummary. Exception in fetching summary.");
    return false;
  }
}

}  // namespace QUILUtils::HardwareUtils
