// RelocatedRoot: the test sandbox (relocated root, console user with the process's own ids, temporary folder) with
// the project's disk-image tool working inside the root, a "/media" folder for its attachments and an os-release
// of the platform the installer runs on; and StringPlist, an XML property list of one string entry, as the
// installer's image carries its launch data.
//
// Thread rules: made and destroyed on the test's thread. Ownership: owns its sandbox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/disk_image_tool.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace testsupport {

class RelocatedRoot {
 public:
  // `diskImageTool`: the built disk-image tool.
  explicit RelocatedRoot(const std::string& diskImageTool, Sandbox::Options options = Sandbox::Options())
      : sandbox_(std::move(options)) {
    platform::SetDiskImageToolForTesting(platform::DiskImageTool{diskImageTool, {"-root", root()}});
    std::filesystem::create_directories(Path("/media"));
    WriteFile(Path("/etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  }
  ~RelocatedRoot() {
    platform::SetDiskImageToolForTesting(std::nullopt);
    MakeTreeWritable(sandbox_.folder());  // attached volumes are unpacked read-only
  }
  RelocatedRoot(const RelocatedRoot&) = delete;
  RelocatedRoot& operator=(const RelocatedRoot&) = delete;

  const std::string& root() const { return sandbox_.root(); }
  // An absolute system path under the root.
  std::string Path(const std::string& absolute) const { return sandbox_.Path(absolute); }
  Sandbox& sandbox() { return sandbox_; }

 private:
  Sandbox sandbox_;
};

inline std::string StringPlist(const std::string& key, const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key + "</key><string>" +
         value + "</string></dict></plist>\n";
}

}  // namespace testsupport
