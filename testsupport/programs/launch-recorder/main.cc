// Records one start in "<this program>.record", appended as lines:
//
//   run
//   uid=<real uid> euid=<effective uid>
//   caller=<the elevation tool's caller, or ->
//   stdin=<null or other>
//   arg=<argument>          one line per argument
//   end
//
// "--hold-ms=N" makes it wait N milliseconds before it ends (after recording), "--exit=N" its exit status. As the
// executable of a bundle (X.app/Contents/MacOS/<it>) whose Contents/Resources/record-path names a file, it records
// there instead: a copy of the bundle that is removed when it ends keeps its record.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "testsupport/libraries/stand_in_record/record_file.h"

namespace {

// The record's path: the one the bundle names, else beside the program.
std::string RecordPath(const std::string& self) {
  const std::string folder = self.substr(0, self.find_last_of('/'));
  std::ifstream named(folder + "/../Resources/record-path");
  std::string path;
  if (named && std::getline(named, path) && !path.empty()) return path;
  return self + ".record";
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string> own = stand_in_record::OwnExecutablePath();
  if (!own) return 90;
  const std::string& self = *own;

  struct stat input {};
  struct stat null {};
  const bool nullInput = fstat(STDIN_FILENO, &input) == 0 && stat("/dev/null", &null) == 0 &&
                         input.st_rdev == null.st_rdev && S_ISCHR(input.st_mode);
  const char* caller = std::getenv("PKEXEC_UID");
  std::string record = "run\nuid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
                       "\ncaller=" + (caller ? caller : "-") + "\nstdin=" + (nullInput ? "null" : "other") + "\n";
  long holdMs = 0;
  int exitStatus = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    record += "arg=" + argument + "\n";
    if (argument.rfind("--hold-ms=", 0) == 0) holdMs = std::strtol(argument.c_str() + 10, nullptr, 10);
    if (argument.rfind("--exit=", 0) == 0) exitStatus = static_cast<int>(std::strtol(argument.c_str() + 7, nullptr, 10));
  }
  record += "end\n";
  const std::string recordPath = RecordPath(self);
  switch (stand_in_record::AppendToRecord(recordPath, record, 0644)) {
    case stand_in_record::RecordAppend::kNotOpened: return 91;
    case stand_in_record::RecordAppend::kShort: return 92;
    case stand_in_record::RecordAppend::kWritten: break;
  }
  if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  return exitStatus;
}
