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
// The record is a stand_in_record::XmlRecord made with Writes::kWhenAsked.
#pragma once

#include "testsupport/libraries/stand_in_record/xml_record.h"

namespace apps_panel_stand_in {

inline constexpr char kRecordFileName[] = "record.xml";

using PanelRecord = stand_in_record::XmlRecord;

}  // namespace apps_panel_stand_in
