// One file among the running installer bundle's resources (Contents/Resources/<name>), or the file a test put in
// its place.
//
// Thread rules: path() from any thread; the test file is guarded. Ownership: plain values.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace QUILUtils {

class BundleResource {
 public:
  explicit BundleResource(std::string name) : name_(std::move(name)) {}
  BundleResource(const BundleResource&) = delete;
  BundleResource& operator=(const BundleResource&) = delete;

  // The test file when one is set, else the resource's path in the running bundle; "" without a bundle.
  std::string path() const;
  // Tests: use this file instead ("" restores the bundle's).
  void setFileForTesting(const std::string& path);

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::string testFile_;  // guarded by mutex_
};

}  // namespace QUILUtils
