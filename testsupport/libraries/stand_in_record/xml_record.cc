/*
 * Keeps an XML document in memory and replaces the whole file with its serialised text on each
 * write. The public operations take the mutex and then share WriteLocked, which must not lock
 * again because std::mutex is not recursive.
 */
#include "testsupport/libraries/stand_in_record/xml_record.h"

#include <sys/stat.h>

#include "platform/atomic_file_writer.h"

namespace stand_in_record {
namespace {

constexpr char kEmptyRecord[] = "<record/>";
constexpr mode_t kRecordMode = 0600;

}  // namespace

XmlRecord::XmlRecord(Writes writes) : writes_(writes), document_(std::make_unique<QUILUtils::XMLParser>()) {
  document_->initWithXMLString(kEmptyRecord);
}

void XmlRecord::Start(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
  document_ = std::make_unique<QUILUtils::XMLParser>();
  document_->initWithXMLString(kEmptyRecord);
  WriteLocked();
}

void XmlRecord::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only later writes use the new path; a file already written at the old one stays as it is.
  path_ = path;
}

void XmlRecord::Add(const std::string& element, const std::string& text,
                    const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  void* root = nullptr;
  void* node = nullptr;
  // The element goes directly under the root; if either call fails, the attributes and the write
  // are skipped.
  if (!document_->getRootNode(root) || !document_->addChildToNode(element, text, root, node)) return;
  for (const auto& [name, value] : attributes) document_->addAttributeToNode(node, name, value);
  if (writes_ == Writes::kAfterEveryAdd) WriteLocked();
}

void XmlRecord::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked();
}

void XmlRecord::WriteLocked() {
  if (path_.empty()) return;
  std::string xml;
  if (!document_->getXMLString(xml)) return;
  platform::WriteFileAtomically(path_, xml, kRecordMode);
}

}  // namespace stand_in_record
