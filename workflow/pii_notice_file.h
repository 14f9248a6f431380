// PiiNoticeFile: the console user's record that the personal-information notice was shown and accepted,
// "<Application Support>/Morva/PII/com.morva.pii.prefs" (on Linux "<home>/.local/share/Morva/PII/..."): an XML
// document with root element "prefs" and one "property" element per entry, its name in the attribute "key" and
// its value as the element's text. The file outlives the installer, so a later run does not ask again.
//
// The file lies where the user can put anything, so in an elevated process every read, write and removal runs with
// the console user's file-system identity; the entry itself is never followed (a link is not read, and is replaced
// when written), a FIFO or device is refused without waiting, reads are bounded, a folder at the name is removed
// through descriptors, and the file is replaced all at once (a crash leaves the old or the new file, never a part).
//
// Thread rules: static operations without shared state; any thread. Nothing logs; Write reports why it failed.
#pragma once

#include <string>
#include <utility>
#include <vector>

class PiiNoticeFile {
 public:
  using Properties = std::vector<std::pair<std::string, std::string>>;  // key, value, in the file's order

  // The file's path for the console user; "" when their Application Support folder cannot be found.
  static std::string Path();
  // True only when the file records "piiNoticeShown" as "YES" (in any case). A folder at the file's name is
  // removed; a damaged, foreign or unreadable file counts as not shown.
  static bool IsNoticeShown();
  // Replaces the file (a folder at its name included) with the properties, making its folders when missing.
  // False with the reason in `error`.
  static bool Write(const Properties& properties, std::string& error);
};
