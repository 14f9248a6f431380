// Test double for the mount table: answers the mountinfo text the test set, and installs itself for its lifetime.
#pragma once

#include <string>
#include <utility>

#include "platform/volumes.h"

namespace platform {

class FakeMountTable : public MountTableSource {
 public:
  explicit FakeMountTable(std::string text = std::string()) : text_(std::move(text)) {
    SetMountTableSourceForTesting(this);
  }
  ~FakeMountTable() override { SetMountTableSourceForTesting(nullptr); }
  FakeMountTable(const FakeMountTable&) = delete;
  FakeMountTable& operator=(const FakeMountTable&) = delete;

  // One mountinfo line for a mount point (blanks escaped as the kernel does).
  void Add(const std::string& mountPoint, const std::string& fsType, const std::string& source = "none",
           const std::string& device = "0:99") {
    std::string escaped;
    for (char c : mountPoint) escaped += (c == ' ') ? std::string("\\040") : std::string(1, c);
    text_ += std::to_string(++id_) + " 1 " + device + " / " + escaped + " rw - " + fsType + " " + source + " rw\n";
  }
  std::string ReadMountInfo() override { return text_; }

 private:
  std::string text_;
  int id_ = 100;
};

}  // namespace platform
