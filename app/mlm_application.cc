/*
 * Reads package service XML into the public fields of MlmApplication. parseApplicationsXml goes
 * down from applications to package sets to packages, and loadItem turns each item into a document
 * of its own, so that the queries below it start at that item. Sizes are summed on the way; after
 * its packages, each application's name decides which fields it fills. Fields are written as the
 * walk proceeds, and a last check decides whether enough was found. parseApplicationsXmlFromPath
 * is the short way for a file whose root is the application itself.
 */
#include "app/mlm_application.h"

#include <limits>
#include <vector>

#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kCorrupt[] = "Invalid/corrupt application xml";

// A decimal package size: digits only (no sign, no hex), without overflow; blanks around them (spaces, tabs,
// line ends, as an indented document carries them) are not part of the number.
bool readSize(const std::string& text, uint64_t& size) {
  constexpr char kBlanks[] = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return false;
  // The last non-blank always exists here, since a first one was found. "\n 120 \n" becomes "120",
  // while the inner blank of "1 2" stays and is refused below.
  const std::string digits = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; for digit 6 the
    // bound drops to 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  size = value;
  return true;
}

// An empty result alone does not tell whether the query matched; `found` does, and callers that
// must reject a missing element pass it.
std::string firstValue(QUILUtils::XMLParser& parser, const std::string& query, bool* found = nullptr) {
  std::vector<std::string> values;
  int count = 0;
  parser.stringValueListForXQuery(query, values, &count);
  if (found != nullptr) *found = !values.empty();
  return values.empty() ? std::string() : values.front();
}

}  // namespace


// Writes the item out as text and parses it again, so that a query such as
// "/packageSet/packages/package" sees this item's packages and not those of its siblings. The
// caller keeps the markup, which the desktop application's description is later built from.
bool MlmApplication::loadItem(QUILUtils::XMLParser& from, void* nodeList, int index, const char* textError,
                              QUILUtils::XMLParser& into, std::string& markup) const {
  if (!from.getXMLStringOfNode(from.getNodeAtIndexFromNodeList(nodeList, index), markup)) {
    log(quil::QUIL_LOG_ERROR, "%s", textError);
    return false;
  }
  into.setLogger(context_.getLogger());
  if (!into.initWithXMLString(markup)) {
    log(quil::QUIL_LOG_ERROR, "%s", kCorrupt);
    return false;
  }
  return true;
}

int MlmApplication::parseApplicationsXml(const std::string& path) {
  log(quil::QUIL_LOG_TRACE, "Parsing applications xml recieved from server");
  QUILUtils::XMLParser list;
  list.setLogger(context_.getLogger());
  if (!list.initWithXMLPath(path)) {
    log(quil::QUIL_LOG_ERROR, "Invalid/corrupt application info xml recieved from server");
    return 1;
  }
  std::string cdnMarkup;
  // The element is optional: without it the markup stays empty and nothing is inserted into the
  // description.
  if (void* cdn = list.getNodeForXQuery("/applications/cdn")) list.getXMLStringOfNode(cdn, cdnMarkup);
  const std::string secureBase = firstValue(list, "/applications/cdn/secure");

  int count = 0;
  void* applications = list.getNodeListForXQuery("/applications/application", &count);
  if (applications == nullptr || count != 2) {
    log(quil::QUIL_LOG_ERROR, "Invalid number of application nodes in application info xml: %d",
        applications == nullptr ? 0 : count);
    return 2;
  }

  // Reset only once the list has passed its first checks, so a repeated call does not add to the
  // earlier sum, while a list refused above leaves that sum as it was.
  totalPackageSize = 0;
  for (int a = 0; a < count; ++a) {
    std::string applicationMarkup;
    QUILUtils::XMLParser application;
    if (!loadItem(list, applications, a, "Error in getting XML string of application node", application,
                  applicationMarkup)) {
      return 1;
    }
    int setCount = 0;
    void* sets = application.getNodeListForXQuery("/application/packageSets/packageSet", &setCount);
    // A missing set or package list counts as empty: it adds nothing to the total and is no error.
    for (int s = 0; sets != nullptr && s < setCount; ++s) {
      std::string setMarkup;
      QUILUtils::XMLParser packageSet;
      if (!loadItem(application, sets, s, "Error in getting XML string of packageSet", packageSet, setMarkup)) {
        return 1;
      }
      int packageCount = 0;
      void* packages = packageSet.getNodeListForXQuery("/packageSet/packages/package", &packageCount);
      for (int p = 0; packages != nullptr && p < packageCount; ++p) {
        std::string packageMarkup;
        QUILUtils::XMLParser package;
        if (!loadItem(packageSet, packages, p, "Error in getting XML string of package", package, packageMarkup)) {
          return 1;
        }
        bool found = false;
        const std::string sizeText = firstValue(package, "/package/assetSize", &found);
        if (!found) {
          log(quil::QUIL_LOG_ERROR, "package size tag not found in application xml");
          return 1;
        }
        uint64_t size = 0;
        // readSize runs first, so `size` is valid when the second test compares it with the room
        // left. With a total 5 below the maximum, a size of 6 is refused before the addition could
        // wrap.
        if (!readSize(sizeText, size) || size > std::numeric_limits<uint64_t>::max() - totalPackageSize) {
          log(quil::QUIL_LOG_ERROR, "Invalid package size in application xml: %s", sizeText.c_str());
          return 1;
        }
        totalPackageSize += size;
      }
    }

    bool named = false;
    const std::string name = firstValue(application, "/application/name", &named);
    if (!named) {
      log(quil::QUIL_LOG_ERROR, "Application name tag not found in application xml");
      return 1;
    }
    if (name == "LMBRIX") {
      // The query spans all packages of the application; the first match is taken.
      bootstrapperVersion = firstValue(application, "/application/packageSets/packageSet/packages/package/version");
      bootstrapperManifestUrl =
          firstValue(application, "/application/packageSets/packageSet/packages/package/manifestUrl");
      // A manifest address starting with "/" is a path on the secure host: "/a.xml" is appended to
      // the secure base. Any other address is kept as it stands.
      if (!bootstrapperManifestUrl.empty() && bootstrapperManifestUrl.front() == '/') {
        bootstrapperManifestUrl = secureBase + bootstrapperManifestUrl;
      }
    } else if (name == "Lumera") {
      // The download hosts go in as the root's last child, then the manifest address.
      std::string extended = applicationMarkup;
      // The last "</" in the text opens the root's own closing tag, so inserting there makes the
      // cdn element the last child.
      const size_t close = extended.rfind("</");
      if (!cdnMarkup.empty() && close != std::string::npos) extended.insert(close, cdnMarkup);
      QUILUtils::XMLParser description;
      description.setLogger(context_.getLogger());
      void* root = nullptr;
      // Parsing the joined text again checks that it is still well formed and gives the root node
      // for the manifest address.
      if (!description.initWithXMLString(extended) || !description.getRootNode(root)) {
        log(quil::QUIL_LOG_ERROR, "%s", kCorrupt);
        return 1;
      }
      description.addChildToNode("manifestUrl", context_.getLaunchConfig().getManifestUrl(), root);
      // Emptied first, so that if no text is produced the final check fails instead of accepting
      // an older description.
      applicationXml.clear();
      description.getXMLString(applicationXml);
      applicationVersion = firstValue(application, "/application/version");
    }
  }

  // The two applications may come in either order, so completeness is judged only after the loop.
  // On a fresh object, two entries of the same name end here with 1. applicationVersion is not
  // required.
  if (!bootstrapperVersion.empty() && !bootstrapperManifestUrl.empty() && !applicationXml.empty()) {
    log(quil::QUIL_LOG_TRACE, "Parsing of applications xml recieved from server successful");
    return 0;
  }
  log(quil::QUIL_LOG_ERROR, "LMBRIX or Lumera application info not present");
  return 1;
}

// Only an unreadable document fails. A missing version or platform leaves that field empty and the
// result is still true; the other fields are not touched.
bool MlmApplication::parseApplicationsXmlFromPath(const std::string& path) {
  log(quil::QUIL_LOG_TRACE, "Parsing applications xml recieved from path:%s", path.c_str());
  QUILUtils::XMLParser description;
  description.setLogger(context_.getLogger());
  if (!description.initWithXMLPath(path)) {
    log(quil::QUIL_LOG_ERROR, "Invalid/corrupt application info xml recieved");
    return false;
  }
  applicationVersion = firstValue(description, "/application/version");
  platform = firstValue(description, "/application/platform");
  log(quil::QUIL_LOG_TRACE, "Parsing of applications xml recieved with %s on %s platform", applicationVersion.c_str(),
      platform.c_str());
  return true;
}
