// What the stand-in apps panel received and how its scenario went, written to "record.xml" in the applet's folder
// (mode 0600) when the scenario ends and when the applet is finalised, for tests to read:
//
//   <record>
//     <received name="ProcessCommandLine|proxyCredentialsUpdated|UserAction|ShowFileOpenDialog_Response|
//               UserContextData">payload</received>
//     <sent name="UpdateUI"/>                          a message of the scenario went to the host
//     <expected name="UserAction" branch="1"/>          the expect's first <on> ran ("timeout", "unmatched")
//     <end/>                                           the scenario ran to its end
//     <finalize/>
//   </record>
//
// Thread rules: every operation locks; any thread. Ownership: owns the document.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xml_parser.h"

namespace apps_panel_stand_in {

inline constexpr char kRecordFileName[] = "record.xml";

class PanelRecord {
 public:
  PanelRecord();
  PanelRecord(const PanelRecord&) = delete;
  PanelRecord& operator=(const PanelRecord&) = delete;

  void SetPath(const std::string& path);
  void Add(const std::string& element, const std::string& text,
           const std::vector<std::pair<std::string, std::string>>& attributes = {});
  // Writes the file (a fresh file put in place, never through a link).
  void Write();

 private:
  std::mutex mutex_;
  std::string path_;
  std::unique_ptr<QUILUtils::XMLParser> document_;
};

}  // namespace apps_panel_stand_in
