// MlmApplication: the applications list of the package service, read into the bootstrapper's version and
// manifest address, the desktop application's description (XML text, with the download hosts and the manifest
// address added) and version, and the total size of all packages; or a single application's description
// ("ApplicationInfo.xml") read for its version and platform.
//
// parseApplicationsXml: 0 on success, 2 when the list does not hold exactly two applications, 1 on any other
// failure (fields filled before it keep their values). A package size that is no non-negative decimal number, or
// a sum that overflows, fails the list.
//
// Thread rules: one thread at a time. Ownership: the context is not owned and outlives the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/application_context_interface.h"
#include "foundation/tagged_log.h"

namespace QUILUtils {
class XMLParser;
}

class MlmApplication {
 public:
  explicit MlmApplication(ApplicationContextInterface& context) : context_(context) {}

  int parseApplicationsXml(const std::string& path);
  bool parseApplicationsXmlFromPath(const std::string& path);

  std::string bootstrapperVersion;
  std::string bootstrapperManifestUrl;
  std::string applicationXml;
  std::string applicationVersion;
  std::string platform;
  uint64_t totalPackageSize = 0;

 private:
  // Loads the list's item at `index` (its XML text into `markup`) as a document of its own; logs and false on
  // failure.
  bool loadItem(QUILUtils::XMLParser& from, void* nodeList, int index, const char* textError,
                QUILUtils::XMLParser& into, std::string& markup) const;
  static constexpr char kTag[] = "MlmApplication";
  // A line's text is kept to 2047 bytes.
  static constexpr size_t kLogTextLimit = 2048;
  const quil::TaggedLog log{kTag, [this] { return context_.getLogger(); }, kLogTextLimit};

  ApplicationContextInterface& context_;
};
