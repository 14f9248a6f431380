/*
 * Turns the text of an autostart entry into a program path with its arguments, and starts such a
 * command. Data runs one way: ReadAutostartCommand loads the file under the identity chosen for
 * its path, then AutostartCommand takes the raw value from ExecValue, undoes the key-file escapes
 * with Unescaped and only after that splits it into arguments. StartAutostartCommand works on the
 * finished vector and parses nothing. No state is kept between calls.
 */
#include "platform/autostart_entry.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/process_launcher.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"

namespace platform {
namespace {

constexpr char kGroup[] = "[Desktop Entry]";
constexpr char kExecKey[] = "Exec";
constexpr size_t kMaxEntrySize = 64 * 1024;
constexpr char kDroppedFieldCodes[] = "fFuUdDnNickvm";

// A string value with the key-file escapes undone (\s \n \t \r \\); a backslash before anything else stays.
std::string Unescaped(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape, so it is kept as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += next; break;
    }
  }
  return out;
}

// The raw value of Exec in the [Desktop Entry] group (the first occurrence), or nullopt.
std::optional<std::string> ExecValue(const std::string& text) {
  bool inGroup = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // For a last line without a newline, end is the text size, so start passes the size and the
    // loop stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // The whole line must equal the header. Any other group header switches the flag off again,
      // so an Exec key in a later group is not picked up.
      inGroup = line == kGroup;
      continue;
    }
    if (!inGroup) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key != kExecKey) continue;
    size_t valueStart = equals + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    return line.substr(valueStart);
  }
  return std::nullopt;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

std::optional<std::vector<std::string>> AutostartCommand(const std::string& entryText) {
  const std::optional<std::string> raw = ExecValue(entryText);
  if (!raw) return std::nullopt;
  // Two layers of escapes are undone in a fixed order, key-file escapes first and quoting second.
  // The raw text "a\\$b" becomes "a\$b" here, and the loop below reads that as a$b.
  const std::string command = Unescaped(*raw);
  std::vector<std::string> arguments;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && IsBlank(command[i])) ++i;
    if (i == command.size()) break;
    std::string argument;
    bool onlyFieldCodes = true;  // an argument made of field codes alone goes away entirely
    bool quoted = false;
    // Blanks end an argument only outside quotes. Quotes may open and close within one argument,
    // so a"b c"d gives the single argument ab cd.
    while (i < command.size() && (quoted || !IsBlank(command[i]))) {
      const char c = command[i++];
      if (c == '"') {
        quoted = !quoted;
        // Quotes alone make an argument real, so "" is passed on as an empty argument.
        onlyFieldCodes = false;
        continue;
      }
      if (quoted && c == '\\' && i < command.size() && std::strchr("\"`$\\", command[i]) != nullptr) {
        argument += command[i++];
        onlyFieldCodes = false;
        continue;
      }
      if (c == '%') {
        // A lone percent sign at the end has no code after it, and the whole command is refused.
        if (i == command.size()) return std::nullopt;
        const char code = command[i++];
        if (code == '%') {
          argument += '%';
          onlyFieldCodes = false;
        } else if (std::strchr(kDroppedFieldCodes, code) == nullptr) {
          return std::nullopt;
        }
        continue;
      }
      argument += c;
      onlyFieldCodes = false;
    }
    if (quoted) return std::nullopt;
    // With /bin/a --x=%u %f the result is /bin/a and --x=, since %u leaves its argument shortened
    // while %f stood alone and vanishes.
    if (!onlyFieldCodes) arguments.push_back(argument);
  }
  if (arguments.empty() || arguments[0].empty() || arguments[0][0] != '/') return std::nullopt;
  return arguments;
}

AutostartRead ReadAutostartCommand(const std::string& path, std::vector<std::string>& command) {
  SafeOpenOptions options;
  options.flags = O_RDONLY;
  options.maxSize = static_cast<off_t>(kMaxEntrySize);
  std::string text;
  {
    // The entry lies in the user's home: a root process reads it with that user's rights, so that no link above
    // it leads root to a file the user could not read.
    UserIdentityGuard identity(ActingUserForPath(path));
    // Without the switched identity the file is not opened at all.
    if (!identity.ok()) return AutostartRead::kUnreadable;
    UniqueFd file = OpenRegularFile(path, options);
    // errno is read before file and identity are destroyed, because their clean-up may change it.
    if (!file.valid()) return errno == ENOENT ? AutostartRead::kMissing : AutostartRead::kUnreadable;
    if (!ReadAtMost(file.get(), kMaxEntrySize, text)) return AutostartRead::kUnreadable;
  }
  std::optional<std::vector<std::string>> parsed = AutostartCommand(text);
  if (!parsed) return AutostartRead::kNoCommand;
  // The caller's vector is changed only on success; with the other results it keeps its old
  // content.
  command = std::move(*parsed);
  return AutostartRead::kRead;
}

bool StartAutostartCommand(const std::vector<std::string>& command) {
  // This check has to come first: begin() + 1 and front() below need at least one element.
  if (command.empty()) return false;
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  return LaunchForConsoleUser(command.front(), arguments).started;
}

}  // namespace platform
