// An XML record of what a stand-in library saw, "<record/>" with one element added per event, written to its file
// (mode 0600, a fresh file put in place, never through a link) after every addition or when asked, as the stand-in
// chooses. Each stand-in's own header describes the elements it adds.
//
// Thread rules: every operation locks; any thread. Ownership: owns the document.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/xml_parser.h"

namespace stand_in_record {

class XmlRecord {
 public:
  enum class Writes {
    kAfterEveryAdd,  // the file follows every Add (and Start)
    kWhenAsked,      // only Write writes the file
  };

  explicit XmlRecord(Writes writes);
  XmlRecord(const XmlRecord&) = delete;
  XmlRecord& operator=(const XmlRecord&) = delete;

  // Starts a fresh record written to path ("" keeps it in memory only), and writes it.
  void Start(const std::string& path);
  // Where Write puts the record; what it holds stays.
  void SetPath(const std::string& path);
  // Adds an element with the text and attributes (and writes the file when it follows every addition).
  void Add(const std::string& element, const std::string& text,
           const std::vector<std::pair<std::string, std::string>>& attributes = {});
  void Write();

 private:
  void WriteLocked();

  const Writes writes_;
  std::mutex mutex_;
  std::string path_;
  std::unique_ptr<QUILUtils::XMLParser> document_;
};

}  // namespace stand_in_record
