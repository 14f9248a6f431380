/*
 * Finds the machine's two names: the pretty one is parsed out of a small key=value file, the other
 * is asked of the kernel. Callers reach both through GetMachineNameSource, which prefers a
 * replacement set earlier over the built-in source. A name that cannot be read comes back as an
 * empty string, so callers need no separate error path.
 */
#include "platform/machine_name.h"

#include <unistd.h>

#include <atomic>
#include <sstream>

#include "platform/file_bytes.h"
#include "platform/system_root.h"

namespace platform {
namespace {

constexpr char kMachineInfoPath[] = "/etc/machine-info";
constexpr char kPrettyHostNameKey[] = "PRETTY_HOSTNAME=";
constexpr size_t kHostNameBufferSize = 256;

class LinuxMachineNameSource : public MachineNameSource {
 public:
  std::string PrettyHostName() override {
    std::string text;
    if (!ReadFileBytes(Rooted(kMachineInfoPath), text)) return std::string();
    return ParsePrettyHostName(text);
  }
  std::string HostName() override {
    char buffer[kHostNameBufferSize] = {};
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
    // cut to fit.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::string();
    return std::string(buffer);
  }
};

std::atomic<MachineNameSource*> g_source{nullptr};

// Undoes shell-style quoting of one value: '...' literally, "..." with backslash escapes, bare text with them.
std::string Unquote(const std::string& value) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // This test comes before the backslash one because a backslash inside single quotes is an
    // ordinary character.
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (c == '\\' && i + 1 < value.size()) {
      // Taking the next character here keeps an escaped quote from closing the value; a backslash
      // at the very end is kept as text.
      out += value[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0; else out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ParsePrettyHostName(const std::string& machineInfo) {
  std::istringstream lines(machineInfo);
  std::string line;
  std::string name;
  while (std::getline(lines, line)) {
    if (line.compare(0, sizeof kPrettyHostNameKey - 1, kPrettyHostNameKey) == 0) {
      // A later assignment replaces an earlier one, as it would in a shell.
      name = Unquote(line.substr(sizeof kPrettyHostNameKey - 1));
    }
  }
  return name;
}

MachineNameSource& GetMachineNameSource() {
  static LinuxMachineNameSource linuxSource;
  MachineNameSource* source = g_source.load();
  return source != nullptr ? *source : linuxSource;
}

void SetMachineNameSourceForTesting(MachineNameSource* source) { g_source.store(source); }

}  // namespace platform
