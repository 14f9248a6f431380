/*
 * Reads a small XML file over a set of download timings and puts the result in force. A table
 * pairs each element name with a least value and with accessors for one DleTimings member, so the
 * reader is one loop over the table. The reader checks who controls the file before it looks at
 * the content, then takes the fields one at a time, so a bad value costs only itself. The apply
 * step starts from the timings in force, lets the reader change a copy, and hands that copy to the
 * engine only on kApplied.
 */
#include "installer/dev_download_timings.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <vector>

#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"
#include "platform/exclusive_create.h"
#include "platform/safe_open.h"

namespace dev_timings {
namespace {

constexpr char kTag[] = "DevTimings";
constexpr char kRoot[] = "/downloadTimings";

// One field the file may set: its least value, its default (the most) and how it is stored.
struct Field {
  const char* name;
  // The most has no member here: the reader takes it by calling get on a default-constructed
  // DleTimings, so the bound follows the engine's defaults.
  int64_t least;
  std::function<int64_t(const DleTimings&)> get;
  std::function<void(DleTimings&, int64_t)> set;
};

template <typename Duration>
Field DurationField(const char* name, int64_t least, Duration DleTimings::*member) {
  // Numbers pass in the member's own unit, because Duration is deduced from it: 2 stored in a
  // member of seconds is two seconds.
  return {name, least, [member](const DleTimings& t) { return static_cast<int64_t>((t.*member).count()); },
          [member](DleTimings& t, int64_t value) { t.*member = Duration(value); }};
}

template <typename Count>
Field CountField(const char* name, Count DleTimings::*member) {
  // The least is 1, so a count cannot be set to zero. The cast back to Count loses nothing, since
  // the value was already held to a default of that same type.
  return {name, 1, [member](const DleTimings& t) { return static_cast<int64_t>(t.*member); },
          [member](DleTimings& t, int64_t value) { t.*member = static_cast<Count>(value); }};
}

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      DurationField("singleStreamStall", 1, &DleTimings::singleStreamStall),
      DurationField("pumpSlice", 1, &DleTimings::pumpSlice),
      CountField("intermittentRetryLimit", &DleTimings::intermittentRetryLimit),
      CountField("backoffRetryLimit", &DleTimings::backoffRetryLimit),
      DurationField("backoffFirst", 0, &DleTimings::backoffFirst),
      DurationField("backoffLater", 0, &DleTimings::backoffLater),
  };
  return fields;
}

// A whole number in [least, most], the text nothing else.
bool ParseBounded(const std::string& text, int64_t least, int64_t most, int64_t& value) {
  // from_chars skips no blanks and stops at the first character that is no digit, so "2000ms"
  // leaves stop short of end and fails. The test for '-' matters for "-0", which would otherwise
  // pass as 0 where the least is 0. Overflow comes back as an error.
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty() && text[0] != '-' && value >= least && value <= most;
}

std::string Path() {
  std::string folder;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_MAKER_COMMON, folder)) return "";
  return folder + "/" + kDevTimingsFileName;
}

}  // namespace

DevTimingsOutcome ReadDevDownloadTimings(const std::string& path, DleTimings& timings, std::string& note) {
  note.clear();
  // Whatever it says governs root's downloads: only root may have put it there.
  platform::UniqueFd file = platform::OpenRootOnlyFile(path);
  // The branches below read errno as the open left it, so no other call may come between.
  if (!file.valid()) {
    if (errno == ENOENT) return DevTimingsOutcome::kAbsent;
    note = std::string("not root's alone (") + std::strerror(errno) + ")";
    return DevTimingsOutcome::kIgnored;
  }
  std::string text;
  if (!platform::ReadAtMost(file.get(), kDevTimingsMaxBytes, text)) {
    note = std::string("unreadable (") + std::strerror(errno) + ")";
    return DevTimingsOutcome::kIgnored;
  }
  QUILUtils::XMLParser parser;
  if (!parser.initWithXMLString(text) || !parser.nodeExistsXQuery(kRoot)) {
    note = "no downloadTimings document";
    return DevTimingsOutcome::kIgnored;
  }
  const DleTimings defaults;
  for (const Field& field : Fields()) {
    std::string value;
    // An element that is absent leaves the caller's value as it was and adds nothing to the note.
    if (!parser.stringValueForXQuery(std::string(kRoot) + "/" + field.name, value)) continue;
    int64_t number = 0;
    // The upper bound comes from the defaults, not from the timings passed in, so values shortened
    // earlier do not narrow the range.
    if (ParseBounded(value, field.least, field.get(defaults), number)) {
      field.set(timings, number);
    } else {
      note += std::string(note.empty() ? "" : ", ") + field.name;
    }
  }
  // kApplied is returned even when every value was refused; the note then lists the names, as in
  // "values ignored: pumpSlice, backoffFirst".
  if (!note.empty()) note = "values ignored: " + note;
  return DevTimingsOutcome::kApplied;
}

void ApplyDevDownloadTimings(quil::AbstractLogger* logger) {
  const quil::TaggedLog log{kTag, logger};
  const std::string path = Path();
  if (path.empty()) return;
  // Starting from the timings in force keeps the fields that the file does not name.
  DleTimings timings = CurrentDleTimings();
  std::string note;
  switch (ReadDevDownloadTimings(path, timings, note)) {
    case DevTimingsOutcome::kAbsent: return;
    case DevTimingsOutcome::kIgnored:
      log(quil::QUIL_LOG_WARN, "Development download timings %s ignored: %s", path.c_str(), note.c_str());
      return;
    case DevTimingsOutcome::kApplied:
      SetDleTimingsForTesting(timings);
      log(note.empty() ? quil::QUIL_LOG_INFO : quil::QUIL_LOG_WARN, "Development download timings applied from %s%s%s",
          path.c_str(), note.empty() ? "" : "; ", note.c_str());
      return;
  }
}

}  // namespace dev_timings
