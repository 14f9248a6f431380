// Where the project's disk-image tool lives, and the command line that runs it.
//
// The foundation's disk-image operations run the tool with exactly the arguments they would give the macOS tool
// ("attach", "detach", "info -plist"); this header only says which program that is. Production: the "diskimage"
// program beside the running executable. Tests name the built tool and may add leading arguments (such as
// "-root <folder>", which relocates the tool's system folders) through the setter.
//
// Thread rules: set the tool before other threads run it; reading is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DiskImageTool {
  std::string path;
  std::vector<std::string> leadingArguments;  // placed between the program and the verb
};

DiskImageTool GetDiskImageTool();

// The argv that runs the tool with `arguments` (argv[0] is the tool's path).
std::vector<std::string> DiskImageToolCommand(const std::vector<std::string>& arguments);

// Tests only: replaces the tool; nullopt restores the production one.
void SetDiskImageToolForTesting(std::optional<DiskImageTool> tool);

// One attached image as the tool's "info -plist" lists it.
struct AttachedDiskImage {
  struct Entity {
    std::string mountPoint;  // empty when the entity has none
    std::string devEntry;
  };
  std::string imagePath;
  std::vector<Entity> entities;  // "system-entities", in listed order
};

// Runs the tool's "info -plist" (its standard output read to the end before it is waited for). nullopt when the
// tool cannot run, fails or answers no readable list. Run as root, the
// tool lists the console user's attachments as well as root's own.
std::optional<std::vector<AttachedDiskImage>> ListAttachedDiskImages();

}  // namespace platform
