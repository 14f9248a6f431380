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
// Thread rules: every operation locks; any thread. Ownership: owns the document.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xml_parser.h"

namespace applet_core_stand_in {

inline constexpr char kRecordFileName[] = "record.xml";

class Record {
 public:
  Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Starts a fresh record written to path ("" keeps it in memory only).
  void Start(const std::string& path);
  // Adds an element with the text and attributes, then writes the file.
  void Add(const std::string& element, const std::string& text,
           const std::vector<std::pair<std::string, std::string>>& attributes = {});

 private:
  void Write();

  std::mutex mutex_;
  std::string path_;
  std::unique_ptr<QUILUtils::XMLParser> document_;
};

}  // namespace applet_core_stand_in
