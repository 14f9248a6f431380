// Stand-in of the payload setup executable:
//
//   Setup --install=1 --driverXML=<driver file>
//
// Each start appends to "<this program>.record": "run", one "arg=<argument>" line per argument,
// "driver=<the driver file's text on one line, or "unreadable">", "end". It exits with the number the driver's
// <exitCode> element holds (0 without one; 93 when the driver cannot be read).
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "testsupport/libraries/stand_in_record/record_file.h"

namespace {

constexpr char kDriverOption[] = "--driverXML=";
constexpr char kExitCodeOpen[] = "<exitCode>";
constexpr int kUnreadableDriver = 93;

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> own = stand_in_record::OwnExecutablePath();
  if (!own) return 90;
  const std::string& self = *own;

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
  const std::string recordPath = self + ".record";
  switch (stand_in_record::AppendToRecord(recordPath, record, 0644)) {
    case stand_in_record::RecordAppend::kNotOpened: return 91;
    case stand_in_record::RecordAppend::kShort: return 92;
    case stand_in_record::RecordAppend::kWritten: break;
  }
  if (!readable) return kUnreadableDriver;
  const size_t open = driver.find(kExitCodeOpen);
  return open == std::string::npos ? 0 : std::atoi(driver.c_str() + open + sizeof kExitCodeOpen - 1);
}
