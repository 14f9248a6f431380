/*
 * Builds the resource's path anew on each call, so a test file set or cleared later takes effect
 * at the next one.
 */
#include "foundation/bundle_resource.h"

#include "foundation/file_utils.h"

namespace QUILUtils {
namespace {

constexpr char kResourcesFolder[] = "Contents/Resources";

}  // namespace

std::string BundleResource::path() const {
  {
    // Held just for the test file; the name is const and needs no lock.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!testFile_.empty()) return testFile_;
  }
  std::string path;
  if (!FileUtils::GetDirectoryPath(FileUtils::PATH_APPLICATION, path)) return "";
  FileUtils::AppendPath(path, kResourcesFolder);
  FileUtils::AppendPath(path, name_);
  return path;
}

void BundleResource::setFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  testFile_ = path;
}

}  // namespace QUILUtils
