// Stand-in of the payload setup executable:
//
//   Setup --install=1 --driverXML=<driver file>
//
// Each start appends to "<this program>.record": "run", one "arg=<argument>" line per argument,
// "driver=<the driver file's text on one line, or "unreadable">", "end". It exits with the number the driver's
// <exitCode> element holds (0 without one; 93 when the driver cannot be read).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kDriverOption[] = "--driverXML=";
constexpr char kExitCodeOpen[] = "<exitCode>";
constexpr int kUnreadableDriver = 93;

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 90;
  self[length] = '\0';

  std::string record = "run\n";
  std::string driver;
  bool readable = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record += "arg=" + argument + "\n";
    if (argument.rfind(kDriverOption, 0) == 0) {
      std::ifstream file(argument.substr(sizeof kDriverOption - 1), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      readable = static_cast<bool>(file);
      driver = text.str();
    }
  }
  std::string line = readable ? driver : "unreadable";
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  record += "driver=" + line + "\nend\n";
  const std::string recordPath = std::string(self) + ".record";
  const int fd = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 91;
  const ssize_t written = write(fd, record.data(), record.size());
  close(fd);
  if (written != static_cast<ssize_t>(record.size())) return 92;
  if (!readable) return kUnreadableDriver;
  const size_t open = driver.find(kExitCodeOpen);
  return open == std::string::npos ? 0 : std::atoi(driver.c_str() + open + sizeof kExitCodeOpen - 1);
}
