// The elevated copy's stand-in in the helper's tests, as the executable of a test installer bundle: it records how
// the helper started it in the file its bundle's Contents/Resources/record-path names, a line each:
//
//   uid=<real uid> euid=<effective uid>
//   caller=<the elevation tool's caller, or ->
//   console=<the console user's uid as the installer finds it, or ->
//   library=<present or absent: resources/MorvaHARN.so and its signature beside the bundle>
//   arg=<argument>          one line per argument
//   end
//
// Contents/Resources/seat-user, when present, names the uid whose session is active on the seat meanwhile.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/console_user.h"

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 90;
  self[length] = '\0';
  const std::string executables = std::string(self).substr(0, std::string(self).find_last_of('/'));
  const std::string resources = executables + "/../Resources";
  const std::string applicationFolder = executables + "/../../..";

  const std::string seat = FirstLine(resources + "/seat-user");
  if (!seat.empty()) platform::SetActiveSeatUserForTesting(static_cast<uid_t>(std::stoul(seat)));
  const std::optional<platform::ConsoleUser> console = platform::GetConsoleUser();
  const std::optional<uid_t> caller = platform::ElevationToolCaller();
  const bool library = Exists(applicationFolder + "/resources/MorvaHARN.so") &&
                       Exists(applicationFolder + "/resources/MorvaHARN.so.p7s");

  std::string record = "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) + "\n" +
                       "caller=" + (caller ? std::to_string(*caller) : "-") + "\n" +
                       "console=" + (console ? std::to_string(console->uid) : "-") + "\n" +
                       "library=" + (library ? "present" : "absent") + "\n";
  for (int i = 1; i < argc; ++i) record += std::string("arg=") + argv[i] + "\n";
  record += "end\n";
  std::ofstream out(FirstLine(resources + "/record-path"), std::ios::app);
  out << record;
  return out ? 0 : 91;
}
