/*
 * Chooses the disk-image program, builds its command lines and turns its attachment listing into
 * structs. An override held behind a lock takes precedence; otherwise the path is derived from the
 * running executable on each call. The listing goes through the same command builder, so an
 * override and its leading arguments apply there too.
 */
#include <unistd.h>

#include <mutex>

#include "platform/disk_image_tool.h"
#include "platform/run_tool.h"
#include "platform/property_list.h"

namespace platform {
namespace {

constexpr char kDiskImageToolName[] = "diskimage";

std::mutex& ToolLock() {
  static std::mutex lock;
  return lock;
}

// Read and written only with ToolLock held.
std::optional<DiskImageTool>& OverrideTool() {
  static std::optional<DiskImageTool> tool;
  return tool;
}

std::string RunningExecutableFolder() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/opt/app/bin/run" gives "/opt/app/bin"; a program directly under the root gives "/".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

DiskImageTool GetDiskImageTool() {
  {
    std::lock_guard<std::mutex> guard(ToolLock());
    // Returns a copy made under the lock, so a later replacement cannot disturb the caller.
    if (OverrideTool()) return *OverrideTool();
  }
  return DiskImageTool{RunningExecutableFolder() + "/" + kDiskImageToolName, {}};
}

std::vector<std::string> DiskImageToolCommand(const std::vector<std::string>& arguments) {
  // One copy serves the whole command, so the path and leading arguments come from the same tool.
  DiskImageTool tool = GetDiskImageTool();
  std::vector<std::string> argv{tool.path};
  argv.insert(argv.end(), tool.leadingArguments.begin(), tool.leadingArguments.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

void SetDiskImageToolForTesting(std::optional<DiskImageTool> tool) {
  std::lock_guard<std::mutex> guard(ToolLock());
  OverrideTool() = std::move(tool);
}

std::optional<std::vector<AttachedDiskImage>> ListAttachedDiskImages() {
  // The listing is read through a pipe to its end before the tool is waited for; its messages on standard
  // error stay out of the list.
  ToolRun run = RunTool(DiskImageToolCommand({"info", "-plist"}), true);
  if (!run.started || run.exitStatus != 0) return std::nullopt;
  std::optional<PlistValue> list = ParsePropertyList(run.output);
  if (!list || !list->IsDictionary()) return std::nullopt;
  std::vector<AttachedDiskImage> images;
  const PlistValue* entries = list->Find("images");
  // A valid dictionary without an "images" array means nothing is attached: the result is an empty
  // list, not nullopt, which is kept for failures.
  if (entries == nullptr || !entries->IsArray()) return images;
  for (const PlistValue& entry : entries->array()) {
    AttachedDiskImage image;
    // Missing keys become empty strings and the entry is still listed, so callers must expect an
    // empty path, mount point or device.
    image.imagePath = entry.FindString("image-path").value_or("");
    if (const PlistValue* entities = entry.Find("system-entities"); entities != nullptr && entities->IsArray()) {
      for (const PlistValue& entity : entities->array()) {
        image.entities.push_back(
            {entity.FindString("mount-point").value_or(""), entity.FindString("dev-entry").value_or("")});
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace platform
