// Test double for the facts behind the install-location check: every path answers the same facts, those of an
// ordinary local folder on a case-sensitive volume, until the test changes them; each answer can also be made
// unreadable. Installs itself for its lifetime and records the questions asked, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/volume_info.h"

namespace ui {

class FakeVolumeInfo : public VolumeInfo {
 public:
  FakeVolumeInfo() { SetVolumeInfoForTesting(this); }
  ~FakeVolumeInfo() override { SetVolumeInfoForTesting(nullptr); }
  FakeVolumeInfo(const FakeVolumeInfo&) = delete;
  FakeVolumeInfo& operator=(const FakeVolumeInfo&) = delete;

  std::optional<FolderAttributes> attributes(const std::string&) override { return Ask("attributes", folder); }
  std::optional<FileSystemStatistics> statistics(const std::string&) override {
    return Ask("statistics", fileSystem);
  }
  std::optional<FileSystemInformation> information(const std::string&) override {
    return Ask("information", volume);
  }
  std::optional<bool> isReadOnly(const std::string&) override { return Ask("read-only", readOnly); }
  std::optional<bool> hasCaseSensitiveNames(const std::string&) override {
    return Ask("case-sensitive", caseSensitive);
  }
  std::optional<std::string> volumeRoot(const std::string&) override { return Ask("root", root); }
  std::optional<std::string> userHome() override { return Ask("home", home); }

  std::optional<FolderAttributes> folder = FolderAttributes{true, false};
  std::optional<FileSystemStatistics> fileSystem = FileSystemStatistics{"/dev/sda1", "ext4"};
  std::optional<FileSystemInformation> volume = FileSystemInformation{};
  std::optional<bool> readOnly = false;
  std::optional<bool> caseSensitive = true;
  std::optional<std::string> root = std::string("/");
  std::optional<std::string> home = std::string("/home/tester");

  std::vector<std::string> asked;

 private:
  template <typename T>
  T Ask(const char* question, const T& answer) {
    asked.push_back(question);
    return answer;
  }
};

}  // namespace ui
