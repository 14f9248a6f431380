#include "testsupport/libraries/apps_panel_applet/internal/panel_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace apps_panel_stand_in {
namespace {

constexpr char kEmptyRecord[] = "<record/>";
constexpr mode_t kRecordMode = 0600;

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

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
  if (!document_->getRootNode(root) || !document_->addChildToNode(element, text, root, node)) return;
  for (const auto& [name, value] : attributes) document_->addAttributeToNode(node, name, value);
}

void PanelRecord::Write() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return;
  std::string xml;
  if (!document_->getXMLString(xml)) return;
  const std::string temporary = path_ + ".new";
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode);
  if (fd < 0) return;
  const bool written = fchmod(fd, kRecordMode) == 0 && WriteAll(fd, xml);
  close(fd);
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace apps_panel_stand_in
