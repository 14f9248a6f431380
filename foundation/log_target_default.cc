/*
 * Writes log lines to one file and rotates it by copying and then emptying it. setLogFile settles
 * the path, onRegisterTarget opens the stream and creates the file lock, and writeLog then sends a
 * message through writeLine and formatLog, where credentials are masked, to WriteStream. A
 * rotation sets headerPending, which makes the next line write the header first. Opening,
 * emptying, rotating and pruning each take a LogFolderGuard, and writeLog calls are serialized by
 * a recursive mutex, since the header is written through writeLog too.
 */
#include "foundation/log_target_default.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/file_utils.h"
#include "foundation/localization_utils.h"
#include "foundation/os_utils.h"
#include "foundation/switch_to_login_user.h"
#include "platform/file_reading.h"
#include "platform/file_status.h"
#include "platform/folder_entries.h"
#include "platform/own_process.h"
#include "platform/path_attributes.h"
#include "platform/safe_open.h"
#include "platform/user_identity.h"
#include "platform/unique_fd.h"

namespace quil {
namespace {

constexpr char kLogSubfolder[] = "/Lumera/MLM";
constexpr char kHeaderRule[] = "******************************************************************************";
constexpr char kTokenMark[] = "eyJ";
constexpr char kTokenSecondPart[] = ".eyJ";
constexpr char kTokenSkippedMessage[] = "Found access/device token. Log skipped.";
constexpr char kMaskedContent[] = "****";
constexpr char kKeepLogsMarker[] = "msu.trace";
constexpr char kKeepLogsText[] = "keeplogs";
constexpr char kGlobalTraceMarker[] = "msu.trace";
constexpr char kGlobalDebugMarker[] = "msu.debug";
constexpr char kTraceExtension[] = "trace";
constexpr char kDebugExtension[] = "debug";
constexpr int kFileLockProjectId = 11;
constexpr int kKeptCopies = 2;
constexpr size_t kMessageBufferSize = 4096;
constexpr const char* kMaskedTagNames[] = {"proxyusername", "proxy-user",    "proxyuser", "user",     "username",
                                           "proxy-password", "proxypassword", "password",  "proxypass"};
// "YYYY-MM-DD HH-MM-SS": the stamp of a rotated copy.
constexpr char kStampPattern[] = "dddd-dd-dd dd-dd-dd";
// The installed desktop application, in the utility folder, whose version the header shows.
constexpr char kDesktopApplication[] = "MLM/Lumera.app";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

long long NowSeconds() { return static_cast<long long>(time(nullptr)); }

// Tests the shape only: each 'd' in the pattern stands for one digit and every other character
// must match itself, so month 99 would pass.
bool MatchesStamp(const std::string& text, size_t at) {
  const size_t length = sizeof kStampPattern - 1;
  if (text.size() < at + length) return false;
  for (size_t i = 0; i < length; ++i) {
    char c = text[at + i];
    if (kStampPattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kStampPattern[i]) {
      return false;
    }
  }
  return true;
}

// "<base> YYYY-MM-DD HH-MM-SS.<ext>": one of the log's own rotated copies.
bool IsRotatedCopyName(const std::string& name, const std::string& baseName, const std::string& ext) {
  const size_t stampLength = sizeof kStampPattern - 1;
  // The exact length makes the indexing below valid. For base "msu" and extension "log" it is 3 +
  // 1 + 19 + 1 + 3 = 27.
  if (name.size() != baseName.size() + 1 + stampLength + 1 + ext.size()) return false;
  if (name.compare(0, baseName.size(), baseName) != 0 || name[baseName.size()] != ' ') return false;
  if (!MatchesStamp(name, baseName.size() + 1)) return false;
  size_t dot = baseName.size() + 1 + stampLength;
  return name[dot] == '.' && name.compare(dot + 1, std::string::npos, ext) == 0;
}

// The identity for work on the log file `path`: that of the user who can change its folder.
class LogFolderGuard {
 public:
  explicit LogFolderGuard(const std::string& path) : guard_(platform::ActingUserForPath(FolderOf(path))) {}
  bool ok() const { return guard_.ok(); }

 private:
  static std::string FolderOf(std::string path) {
    removeLastPathComponent(path);
    return path;
  }
  QUILUtils::SwitchToLoginUser guard_;
};

bool MarkerExists(const std::string& folder, const std::string& name) {
  std::string path = folder;
  appendPath(path, name);
  return fileExistsAtPath(path);
}

}  // namespace

bool LogStream::open(const std::string& path, bool* created) {
  // The old descriptor goes first, so after a failed open the stream is closed and doesn't still
  // point at the earlier file.
  close();
  fd.reset(OpenLogFileForAppend(path, created));
  failed = !fd.valid();
  return good();
}

void LogStream::close() { fd.reset(); }

bool LogStream::writeLine(const std::string& line) {
  if (!good()) return false;
  // The newline joins the text before writing, so line and ending go out in one buffer and lines
  // of several writers don't mix between the two.
  const std::string text = line + "\n";
  if (platform::WriteAll(fd.get(), text.data(), text.size())) return true;
  failed = true;
  return false;
}

LogTargetBase::LogTargetBase() { setLogLevel(QUIL_LOG_INFO); }

LogTargetBase::~LogTargetBase() = default;

bool LogTargetBase::setIdentifier(const char* value) {
  if (value == nullptr) return false;
  identifier = value;
  return true;
}

// Marker files can make the log more detailed than requested, never less. The first marker found
// decides: the log's own trace, its own debug, the global trace, then the global debug. An own
// debug marker therefore hides a global trace marker. Own markers take the log's file name with
// another extension, so the outcome depends on fileName at the time of the call.
void LogTargetBase::setLogLevel(Log_Level level) {
  logLevel = level;
  std::string folder;
  if (!getMarkerLogsPath(folder) && !getTempPath(folder)) return;
  std::string traceMarker = fileName;
  changeFileExtension(traceMarker, kTraceExtension);
  std::string debugMarker = fileName;
  changeFileExtension(debugMarker, kDebugExtension);
  if (MarkerExists(folder, traceMarker)) {
    logLevel = QUIL_LOG_TRACE;
  } else if (MarkerExists(folder, debugMarker)) {
    // Only levels above DEBUG are lowered: INFO (30) becomes DEBUG (20), while a requested TRACE
    // (10) stays.
    if (level >= QUIL_LOG_DEBUG + 1) logLevel = QUIL_LOG_DEBUG;
  } else if (MarkerExists(folder, kGlobalTraceMarker)) {
    logLevel = QUIL_LOG_TRACE;
  } else if (MarkerExists(folder, kGlobalDebugMarker) && level >= QUIL_LOG_DEBUG + 1) {
    logLevel = QUIL_LOG_DEBUG;
  }
}

// Sets the path and proves that it can be opened. An empty file keeps the present name, and an
// empty folder selects the default logs folder, which is created when needed; a folder that is
// given isn't created here. Every failure clears usable, and onRegisterTarget then refuses the
// target.
bool LogTargetBase::setLogFile(const char* file, const char* folder) {
  const bool keepName = file == nullptr || *file == '\0';
  std::string name = keepName ? fileName : std::string(file);
  if (folder != nullptr && *folder != '\0') {
    filePath = folder;
  } else {
    std::string logs;
    if (!getTempPath(logs)) {
      usable = false;
      return false;
    }
    filePath = logs + kLogSubfolder;
    if (!createDirectoryPath(filePath)) {
      usable = false;
      return false;
    }
  }
  if (!keepName && !isFileName(name)) {
    usable = false;
    return false;
  }
  if (!appendPath(filePath, name)) {
    usable = false;
    return false;
  }
  getFilePathBaseName(filePath, fileName);
  if (registered) {
    usable = SetStreamHandle(stream);
  } else {
    // Before registration the file is opened only as a trial on a temporary stream, so the
    // target's own stream stays closed until onRegisterTarget.
    LogStream scratch;
    usable = SetStreamHandle(scratch);
  }
  return usable;
}

void LogTargetBase::incrementRefCount() {
  std::lock_guard<std::mutex> guard(refCountMutex);
  ++refCount;
}

void LogTargetBase::decrementRefCount() {
  std::lock_guard<std::mutex> guard(refCountMutex);
  --refCount;
}

int LogTargetBase::getRefCount() {
  std::lock_guard<std::mutex> guard(refCountMutex);
  return refCount;
}

LogTargetDefault::LogTargetDefault(const char* identifierText) {
  setIdentifier(identifierText);
  // The thread id system call exists on every supported system.
  threadIdAvailable = true;
  // These names must be in lower case, because hideDataOfXMLTag looks for them in a lower-cased
  // copy of the message.
  maskedTags.assign(std::begin(kMaskedTagNames), std::end(kMaskedTagNames));
  initializeHeader();
}

LogTargetDefault::~LogTargetDefault() { onUnregisterTarget(); }

void LogTargetDefault::initializeHeader() {
  header.top = kHeaderRule;
  header.bottom = kHeaderRule;
  using QUILUtils::OSUtils;
  OSUtils::OSVersion version;
  OSUtils::GetCurrentOSVersion(version);
  std::string text;
  OSUtils::GetCurrentOSName(version, text);
  header.fields["OS Name: "] = text;
  OSUtils::GetOSVersionStringFromOSVersion(version, text);
  header.fields["OS Version: "] = text;
  // GetOSLocale keeps a non-empty value when no language converts, so without this the OS version
  // could appear as the locale.
  text.clear();
  QUILUtils::LocalizationUtils::GetOSLocale(text);
  header.fields["OS Locale: "] = text;
  OSUtils::OSBitness bitness = OSUtils::OS_BITNESS_64;
  OSUtils::GetCurrentOSBitness(bitness);
  header.fields["Bit: "] = std::to_string(static_cast<int>(bitness));
  std::string application;
  std::string mlmVersion;
  using QUILUtils::FileUtils;
  // Each step depends on the one before. If the application isn't found or has no readable
  // version, the header simply lacks this field.
  if (FileUtils::GetDirectoryPath(FileUtils::PATH_LUMERA_UTILITY, application) &&
      FileUtils::AppendPath(application, kDesktopApplication) && FileUtils::PathExists(application) &&
      FileUtils::getApplicationVersion(application, mlmVersion)) {
    header.fields["MLM Version: "] = mlmVersion;
  }
}

// Opens the log under the identity for its folder. A folder reached through a link is refused,
// while a link in place of the log itself is removed so that the open works on a real file. The
// target is closed only after these checks, so a refusal leaves its earlier stream open.
bool LogTargetDefault::SetStreamHandle(LogStream& target) {
  LogFolderGuard guard(filePath);
  if (!guard.ok()) return false;
  int check = QUILUtils::FileUtils::CheckFileType(filePath, true);
  if (check == QUILUtils::FileUtils::FILE_TYPE_PARENT_IS_LINK) return false;
  if (check == QUILUtils::FileUtils::FILE_TYPE_IS_LINK && !platform::RemoveName(filePath)) return false;
  target.close();
  bool created = false;
  return target.open(filePath, &created);
}

bool LogTargetDefault::SetStreamPath(const char* name) {
  std::string logs;
  if (name == nullptr || !getTempPath(logs)) return false;
  appendPath(logs, name);
  filePath = logs;
  return true;
}

bool LogTargetDefault::onRegisterTarget() {
  if (!usable) return false;
  if (filePath.empty() && !SetStreamPath(fileName.c_str())) return false;
  if (!SetStreamHandle(stream)) return false;
  // The lock is created only once per registration; onUnregisterTarget destroys it, so a later
  // registration makes one for the path of that time.
  if (!fileLock) {
    fileLock = std::make_unique<BinaryLock>();
    fileLock->setTiming(lockTiming);
    fileLock->create(filePath, kFileLockProjectId);
  }
  lastSizeCheck = lastLineTime = NowSeconds();
  // An oversized log is rotated right at the start. If the lock can't be had, only this rotation
  // is skipped and registration still succeeds.
  if (fileLock->wait()) {
    SegmentLogFile();
    fileLock->release();
  }
  registered = true;
  return true;
}

bool LogTargetDefault::onUnregisterTarget() {
  stream.close();
  if (fileLock) {
    fileLock->finalize();
    fileLock.reset();
  }
  registered = false;
  return true;
}

// Filters by level, then writes under the mutex and, when lock is true, the file lock. A line
// below the level counts as success. Calls that come from within a write pass lock as false,
// because the outer call has already dealt with the file lock.
bool LogTargetDefault::writeLog(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                                const char* f5, const char* f6, const char* format, va_list* args,
                                unsigned long long timeMs, bool lock) {
  if (level < logLevel) return true;
  std::lock_guard<std::recursive_mutex> guard(writeMutex);
  bool holding = false;
  if (lock) {
    // A line that cannot get the lock in time is still written, in its single append write.
    holding = fileLock && fileLock->wait();
    // Rotation happens only while the file lock is held. The interval is measured between line
    // times, not by the clock, and lastSizeCheck moves on only after a successful check, so a
    // failed one is repeated at the next line.
    if (holding && lastLineTime - lastSizeCheck >= rotationLimits.sizeCheckIntervalSeconds && SegmentLogFile()) {
      lastSizeCheck = lastLineTime;
    }
  }
  // This comes after the rotation, so that the header is the first thing in a newly emptied file.
  // It re-enters writeLog on the same thread, which is why the mutex is recursive.
  if (headerPending) logHeader(QUIL_LOG_INFO, f1, f2, f3, f4, nullptr, false);
  writeLine(level, f1, f2, f3, f4, f5, f6, format, args, timeMs);
  if (holding) fileLock->release();
  return true;
}

void LogTargetDefault::writeLine(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                                 const char* f5, const char* f6, const char* format, va_list* args,
                                 unsigned long long timeMs) {
  if (format == nullptr) return;
  std::string message;
  // Without arguments the text is taken literally, so a percent sign in a header value isn't read
  // as a conversion.
  if (args == nullptr) {
    message = format;
  } else {
    // The fixed buffer bounds a formatted message to 4095 characters plus the closing NUL.
    char buffer[kMessageBufferSize] = {};
    getLogMessage(buffer, sizeof buffer, format, args);
    message = buffer;
  }
  std::string line;
  formatLog(timeMs, level, f1, f2, f3, f4, f5, f6, message.c_str(), line);
  WriteStream(line.c_str());
}

void LogTargetDefault::logHeader(Log_Level level, const char* f1, const char* f2, const char* f3, const char* f4,
                                 stLogHeader* given, bool lock) {
  // Cleared before any output: the lines below go through writeLog, which would otherwise find the
  // header still pending and call this again without end.
  headerPending = false;
  const stLogHeader* source = &header;
  // A header without merge is written once and leaves the stored one alone. One with merge changes
  // the stored header for good, overwriting fields with the same label and ignoring an empty top
  // or bottom.
  if (given != nullptr && !given->merge) {
    source = given;
  } else if (given != nullptr) {
    if (!given->top.empty()) header.top = given->top;
    for (const auto& [label, value] : given->fields) header.fields[label] = value;
    if (!given->bottom.empty()) header.bottom = given->bottom;
  }
  // Copied first: writing may start a rotation that marks the header pending again.
  stLogHeader lines = *source;
  if (!lines.top.empty()) writeLog(level, f1, f2, f3, f4, nullptr, nullptr, lines.top.c_str(), nullptr, 0, lock);
  for (const auto& [label, value] : lines.fields) {
    std::string text = label + value;
    writeLog(level, f1, f2, f3, f4, nullptr, nullptr, text.c_str(), nullptr, 0, lock);
  }
  if (!lines.bottom.empty()) {
    writeLog(level, f1, f2, f3, f4, nullptr, nullptr, lines.bottom.c_str(), nullptr, 0, lock);
  }
}

void LogTargetDefault::WriteStream(const char* line) {
  if (line != nullptr) stream.writeLine(line);
}

void LogTargetDefault::formatLog(unsigned long long timeMs, Log_Level level, const char* f1, const char* f2,
                                 const char* f3, const char* f4, const char* f5, const char* f6, const char* message,
                                 std::string& out) {
  time_t seconds;
  int milliseconds;
  // Zero means now. Otherwise the value is split into seconds and milliseconds: 1234567 gives 1234
  // s and 567 ms.
  if (timeMs != 0) {
    seconds = static_cast<time_t>(timeMs / 1000);
    milliseconds = static_cast<int>(timeMs % 1000);
  } else {
    timeval now{};
    getCurrentTime(now);
    seconds = now.tv_sec;
    milliseconds = static_cast<int>(now.tv_usec / 1000);
  }
  // writeLog compares this with lastSizeCheck to decide when the file size is due for a look.
  lastLineTime = static_cast<long long>(seconds);
  tm local{};
  localtime_r(&seconds, &local);
  char dateTime[128] = {};
  strftime(dateTime, sizeof dateTime, "%x %X", &local);
  char timeText[160];
  // The precision pads the milliseconds with zeros, so 7 is written as 007.
  snprintf(timeText, sizeof timeText, "%s:%.3d", dateTime, milliseconds);

  std::string text = message ? message : "";
  std::string levelName = getLogLevelString(level);
  size_t mark = text.find(kTokenMark);
  // JSON Web Tokens have a header and a payload that both begin with "eyJ" in Base64, joined by a
  // dot. When both marks occur in that order the whole message is replaced and the line is shown
  // as WARN, whatever its own level.
  if (mark != std::string::npos && text.find(kTokenSecondPart, mark) != std::string::npos) {
    text = kTokenSkippedMessage;
    levelName = getLogLevelString(QUIL_LOG_WARN);
  } else {
    std::string masked;
    hideDataOfXMLTag(text.c_str(), masked);
    text = masked;
  }

  out = timeText;
  out += separator + "[" + levelName + "]" + separator;
  // A null field still gets its separator, so every column keeps its position in the line.
  for (const char* field : {f1, f2, f3, f4, f5, f6}) {
    out += field ? field : "";
    out += separator;
  }
  out += getCurrentThreadID() + separator;
  out += std::to_string(platform::EffectiveUserId()) + separator;
  out += text;
}

std::string LogTargetDefault::getLogLevelString(Log_Level level) { return LogLevelName(level); }

std::string LogTargetDefault::getCurrentThreadID() {
  if (!threadIdAvailable) return std::string();
  return std::to_string(static_cast<int32_t>(platform::CallingThreadId()));
}

// Keeps text up to start + openLength, puts the mask there and continues at end. For
// "<user>bob</user>" with start 0, openLength 6 and end 9, the result is "<user>****</user>".
void LogTargetDefault::hideDataOfXMLTagHelper(std::string& text, const int& start, const int& end,
                                              const int& openLength) {
  std::string result = text.substr(0, static_cast<size_t>(start + openLength));
  result += kMaskedContent;
  result += text.substr(static_cast<size_t>(end));
  text = result;
}

void LogTargetDefault::hideDataOfXMLTag(const char* message, std::string& out) {
  out = message ? message : "";
  // Credentials come as elements or as attributes: nothing to look for without either sign.
  if (out.find_first_of("<=") == std::string::npos) return;
  // The search runs on a lower-case copy of the same length, so positions found in it also apply
  // to the original, whose case is preserved in the output.
  std::string lower = out;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Both texts are masked alike; if only one changed, their lengths would differ and later
  // positions would point to the wrong characters.
  auto mask = [&](size_t start, size_t end, size_t openLength) {
    int s = static_cast<int>(start), e = static_cast<int>(end), o = static_cast<int>(openLength);
    hideDataOfXMLTagHelper(out, s, e, o);
    hideDataOfXMLTagHelper(lower, s, e, o);
  };
  const size_t maskedLength = sizeof kMaskedContent - 1;
  for (const std::string& tag : maskedTags) {
    // Elements: <tag> or <tag attributes>, every occurrence; the closing element is looked for after the opening.
    const std::string open = "<" + tag;
    const std::string close = "</" + tag + ">";
    size_t pos = 0;
    while ((pos = lower.find(open, pos)) != std::string::npos) {
      size_t after = pos + open.size();
      // The name must end here, or "<user" would also match the beginning of "<username>".
      if (after >= lower.size() || (lower[after] != '>' && !IsSpace(lower[after]))) {
        pos = after;
        continue;
      }
      size_t gt = lower.find('>', after);
      if (gt == std::string::npos) break;
      size_t contentStart = gt + 1;
      if (lower[gt - 1] == '/') {  // <tag/> holds nothing
        pos = contentStart;
        continue;
      }
      size_t end = lower.find(close, contentStart);
      if (end == std::string::npos) break;
      if (end != contentStart) {
        mask(pos, end, contentStart - pos);
        // The mask has changed the length, so the closing element now starts four characters after
        // the opening one ends. For "<user>bob</user>" that is position 10 instead of 9, and the
        // search resumes at 17.
        end = contentStart + maskedLength;
      }
      pos = end + close.size();
    }
    // Attributes: tag="..." or tag='...' after a blank.
    pos = 0;
    while ((pos = lower.find(tag, pos)) != std::string::npos) {
      size_t next = pos + tag.size();
      // The blank before the name keeps "user" from matching the tail of "proxyuser".
      if (pos == 0 || !IsSpace(lower[pos - 1])) {
        pos = next;
        continue;
      }
      size_t i = next;
      while (i < lower.size() && IsSpace(lower[i])) ++i;
      if (i >= lower.size() || lower[i] != '=') {
        pos = next;
        continue;
      }
      ++i;
      while (i < lower.size() && IsSpace(lower[i])) ++i;
      if (i >= lower.size() || (lower[i] != '"' && lower[i] != '\'')) {
        pos = next;
        continue;
      }
      // Only the same kind of quote ends the value, so an apostrophe within double quotes is
      // masked along with the rest.
      const char quote = lower[i];
      size_t valueStart = i + 1;
      size_t valueEnd = lower.find(quote, valueStart);
      if (valueEnd == std::string::npos) break;
      if (valueEnd != valueStart) {
        // In ' user="bob"' the name is at 1 and the value runs from 7 to 10. After masking, the
        // closing quote is at 11 and the search goes on from 12.
        mask(pos, valueEnd, valueStart - pos);
        valueEnd = valueStart + maskedLength;
      }
      pos = valueEnd + 1;
    }
  }
}

bool LogTargetDefault::SegmentLogFile() {
  // Rotation works in the log's folder with the rights of whoever can change it (the console user in the user's
  // logs folder), so a swapped log or folder reaches nothing of root's.
  LogFolderGuard guard(filePath);
  if (!guard.ok()) return false;
  std::string folder = filePath;
  removeLastPathComponent(folder);
  std::string marker = folder + "//" + kKeepLogsMarker;
  char markerText[1024] = {};
  platform::SafeOpenOptions markerOptions;
  markerOptions.flags = O_RDONLY;
  platform::UniqueFd markerFile = platform::OpenRegularFile(marker, markerOptions);
  // At most nine bytes enter the zeroed buffer, so the text stays terminated. The marker has to
  // hold exactly the eight characters of "keeplogs": a ninth byte, even a newline, makes the
  // comparison below fail and old copies are pruned.
  if (markerFile.valid()) platform::ReadAt(markerFile.get(), 0, markerText, 9);
  long long size = 0;
  if (!getFileSize(filePath, size)) return false;
  long long threshold = logLevel == QUIL_LOG_TRACE   ? rotationLimits.traceBytes
                        : logLevel == QUIL_LOG_DEBUG ? rotationLimits.debugBytes
                                                     : rotationLimits.otherBytes;
  // Below the limit the check still counts as successful, which lets writeLog wait a full interval
  // before the next one.
  if (size < threshold) return true;
  std::string copy = filePath;
  appendTimeStampToFile(copy);
  // A copy of this second already there is never replaced; the file is rotated at a later check.
  if (platform::StatusOfName(copy)) return true;
  // Closed before the file is copied and emptied; SetStreamHandle below reopens it whether or not
  // the copy worked.
  stream.close();
  // The live file is emptied only after a complete copy.
  if (copyContentOfFileToFile(filePath, copy, false)) {
    // The emptied file has lost its header, so the next writeLog call writes it again before its
    // own line.
    headerPending = true;
    cleanFile();
  } else {
    // Removes what a failed copy may have left behind; the live log keeps its content and
    // continues to grow until a later check.
    platform::RemoveName(copy);
  }
  bool result = SetStreamHandle(stream);
  if (std::strcmp(markerText, kKeepLogsText) != 0) removeLogFilesExceptLastN(kKeptCopies);
  return result;
}

// Opening with O_TRUNC does the emptying, and the temporary descriptor is closed at once. The
// stream is closed even when the guard fails, so a caller that wants to go on logging must reopen
// it, as SegmentLogFile does.
bool LogTargetDefault::cleanFile() {
  LogFolderGuard guard(filePath);
  stream.close();
  if (!guard.ok()) return false;
  int check = QUILUtils::FileUtils::CheckFileType(filePath, true);
  if (check == QUILUtils::FileUtils::FILE_TYPE_PARENT_IS_LINK) return false;
  if (check == QUILUtils::FileUtils::FILE_TYPE_IS_LINK && !platform::RemoveName(filePath)) return false;
  platform::SafeOpenOptions emptying;
  emptying.flags = O_WRONLY | O_TRUNC;
  return platform::OpenRegularFile(filePath, emptying).valid();
}

// Prunes rotated copies in two passes: first those not dated within the last n days, then the
// oldest of the rest until n copies remain beside the live log. Files whose names don't have the
// exact form of a copy aren't touched.
void LogTargetDefault::removeLogFilesExceptLastN(int n) {
  if (n <= 0) return;
  LogFolderGuard guard(filePath);
  if (!guard.ok()) return;
  std::string base = filePath;
  removeFileExtension(base);
  std::string ext;
  std::string lastComponent;
  getFilePathBaseName(filePath, lastComponent);
  if (lastComponent.find('.') != std::string::npos) getFileExtension(lastComponent, ext);
  std::string baseName;
  getFilePathBaseName(base, baseName);
  const std::string current = baseName + "." + ext;
  std::vector<std::string> prefixes;
  // Offsets 0 and -1 for n = 2 give the prefixes of today and yesterday. They match only as long
  // as getOffSetDate writes dates in the form used by the stamp.
  for (int i = 0; i < n; ++i) {
    std::string date;
    getOffSetDate(date, -i);
    prefixes.push_back(baseName + " " + date);
  }
  std::string folder = base;
  removeLastPathComponent(folder);

  const std::optional<std::vector<std::string>> names = platform::NamesInFolder(folder);
  if (!names) return;
  std::vector<std::string> candidates;
  for (const std::string& name : *names) {
    std::string path = folder;
    appendPath(path, name);
    // The live log joins the candidates so that it takes up one of the n + 1 places counted below.
    if (name == current) {
      candidates.push_back(path);
      continue;
    }
    if (!IsRotatedCopyName(name, baseName, ext)) continue;
    bool recent = std::any_of(prefixes.begin(), prefixes.end(),
                              [&](const std::string& prefix) { return name.compare(0, prefix.size(), prefix) == 0; });
    if (recent) {
      candidates.push_back(path);
    } else {
      platform::RemoveName(path);
    }
  }
  // Stamps have a fixed width and run from year to second, so sorting by name is sorting by age. A
  // blank sorts before a dot, which puts the live log "msu.log" after all copies of the form "msu
  // <stamp>.log".
  std::sort(candidates.begin(), candidates.end());
  const size_t keep = static_cast<size_t>(n) + 1;
  // With n = 2 three names are kept: of five candidates, numbers 0 and 1 go, and the two newest
  // copies and the live log stay. Adding keep to i avoids an unsigned wrap when there are fewer
  // candidates than places.
  for (size_t i = 0; i + keep < candidates.size(); ++i) {
    if (candidates[i] != filePath) platform::RemoveName(candidates[i]);
  }
}

}  // namespace quil
