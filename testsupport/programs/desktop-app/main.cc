// Stand-in of the desktop application. Each start appends to "<this program>.record":
//
//   run
//   uid=<real uid> euid=<effective uid>
//   stdin=<null or other>
//   arg=<argument>          one line per argument
//   productInfo=<the text of the file --inputXmlPath= names, on one line; "-" without one>
//   end
//
// The record is opened without following a link and never made here when the program runs as another user than
// its owner would allow: a test that starts it as the console user makes the record for that user first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr char kInputXmlOption[] = "--inputXmlPath=";

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 90;
  self[length] = '\0';

  struct stat input {};
  struct stat null {};
  const bool nullInput = fstat(STDIN_FILENO, &input) == 0 && stat("/dev/null", &null) == 0 &&
                         input.st_rdev == null.st_rdev && S_ISCHR(input.st_mode);
  std::string record = "run\nuid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
                       "\nstdin=" + (nullInput ? "null" : "other") + "\n";
  std::string productInfo = "-";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record += "arg=" + argument + "\n";
    if (argument.rfind(kInputXmlOption, 0) == 0) {
      std::ifstream file(argument.substr(sizeof kInputXmlOption - 1), std::ios::binary);
      std::ostringstream text;
      text << file.rdbuf();
      productInfo = file ? OneLine(text.str()) : "unreadable";
    }
  }
  record += "productInfo=" + productInfo + "\nend\n";
  const std::string recordPath = std::string(self) + ".record";
  const int fd = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 91;
  const ssize_t written = write(fd, record.data(), record.size());
  close(fd);
  return written == static_cast<ssize_t>(record.size()) ? 0 : 92;
}
