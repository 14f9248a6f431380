// What the stand-in core saw and did, written after every event to "record.xml" beside the core (mode 0600), for
// tests to read:
//
//   <record>
//     <initialize>the initialisation XML</initialize>
//     <message via="host|applet" targetType=".." targetAppletID=".." targetInstanceID=".." sourceAppletID=".."
//              name=".." isAsync="0|1" delivered="core|applet|host|nobody">payload</message>
//     <reply id="3"/>                 an allocated reply handed out with the free function
//     <freed id="3"/>                 that reply given back
//     <strayFree/>                    the free function called on something not handed out (or twice)
//     <appletLoaded appletID=".." instanceID=".." path=".."/>  <appletUnloaded instanceID=".."/>
//     <hostCall name="..">the host's reply</hostCall>             a call from the core's own thread
//     <finalize/>
//   </record>
//
// The record is a stand_in_record::XmlRecord made with Writes::kAfterEveryAdd.
#pragma once

#include "testsupport/libraries/stand_in_record/xml_record.h"

namespace applet_core_stand_in {

inline constexpr char kRecordFileName[] = "record.xml";

using Record = stand_in_record::XmlRecord;

}  // namespace applet_core_stand_in
