/*
 * Keeps an XML document in memory, appends elements below its root and saves the whole text to a
 * file on request. One mutex covers both the document and the path, so a write sees whole entries
 * even while other threads add more.
 */
#include "testsupport/libraries/apps_panel_applet/internal/panel_record.h"

#include <sys/stat.h>

#include "platform/atomic_file_writer.h"

namespace apps_panel_stand_in {
namespace {

constexpr char kEmptyRecord[] = "<record/>";
constexpr mode_t kRecordMode = 0600;

}  // namespace

PanelRecord::PanelRecord() : document_(std::make_unique<QUILUtils::XMLParser>()) {
  document_->initWithXMLString(kEmptyRecord);
}

void PanelRecord::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  path_ = path;
}

void PanelRecord::Add(const std::string& element, const std::string& text,
                      const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::lock_guard<std::mutex> lock(mutex_);
  void* root = nullptr;
  void* node = nullptr;
  // The attributes need the new node, so a failure here drops the entry without a report.
  if (!document_->getRootNode(root) || !document_->addChildToNode(element, text, root, node)) return;
  for (const auto& [name, value] : attributes) document_->addAttributeToNode(node, name, value);
}

void PanelRecord::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a path the entries simply stay in memory.
  if (path_.empty()) return;
  std::string xml;
  if (!document_->getXMLString(xml)) return;
  platform::WriteFileAtomically(path_, xml, kRecordMode);
}

}  // namespace apps_panel_stand_in
