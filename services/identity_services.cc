/*
 * Builds a table of identity service rows keyed by environment name. fromBundle loads the XML text
 * and hands it to fromXml, which passes every address through Checked before it enters the table.
 * One bad entry does not spoil the rest: it becomes an empty string and is logged, and a text that
 * cannot be read gives an empty table.
 */
#include "services/identity_services.h"

#include "app/service_hosts.h"
#include "foundation/bundle_resource.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kLogTag[] = "TAVOUserProfile";
constexpr char kResourceName[] = "identity_services.xml";
constexpr char kEnvironmentQuery[] = "/identityServices/environment";
constexpr char kRedirectBaseQuery[] = "/identityServices/redirectBase";
constexpr char kNameAttribute[] = "name";

// One object made on first use and shared by fromBundle and the test setter. Setting a file
// affects later loads, not tables already built.
QUILUtils::BundleResource& Resource() {
  static QUILUtils::BundleResource resource(kResourceName);
  return resource;
}

// The entry when it is an allowed address (a base without path, or for the redirect base a URL), else "".
std::string Checked(const std::string& environment, const char* field, const std::string& value, bool baseOnly,
                    quil::AbstractLogger* logger) {
  const quil::TaggedLog log{kLogTag, logger};
  // A missing entry is allowed and stays empty without a log line.
  if (value.empty()) return "";
  if (baseOnly ? isAllowedServiceBaseAddress(value) : isAllowedServiceUrl(value)) return value;
  // The rejected value is logged in full, so only addresses belong here; the client secrets do not
  // pass through this function.
  log(quil::QUIL_LOG_ERROR, "Identity service entry %s of %s is not an allowed address: %s", field, environment.c_str(),
      value.c_str());
  return "";
}

}  // namespace

IdentityServiceTable IdentityServiceTable::fromXml(const std::string& xml, quil::AbstractLogger* logger) {
  const quil::TaggedLog log{kLogTag, logger};
  IdentityServiceTable table;
  QUILUtils::XMLParser parser;
  int count = 0;
  void* list = parser.initWithXMLString(xml) ? parser.getNodeListForXQuery(kEnvironmentQuery, &count) : nullptr;
  if (list == nullptr || count == 0) {
    log(quil::QUIL_LOG_ERROR, "The identity service table could not be read");
    return table;
  }
  std::string redirectBase;
  parser.stringValueForXQuery(kRedirectBaseQuery, redirectBase);
  table.redirectBase_ = Checked("the table", "redirectBase", redirectBase, false, logger);
  for (int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    const std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    const auto name = attributes.find(kNameAttribute);
    // The first row of a name wins. A second "PROD" is skipped before its entries are checked, and
    // so is a row without a name, both silently.
    if (name == attributes.end() || name->second.empty() || table.rows_.count(name->second) != 0) continue;
    // A modifiable copy, since operator[] below adds an empty string for an entry the row lacks.
    std::map<std::string, std::string> entries = parser.getMapFromNode(node);
    IdentityServiceRow row;
    row.identityHost = Checked(name->second, "identityHost", entries["identityHost"], true, logger);
    row.delegatedHost = Checked(name->second, "delegatedHost", entries["delegatedHost"], true, logger);
    row.installerClientId = entries["installerClientId"];
    row.installerClientSecret = entries["installerClientSecret"];
    row.webClientSecret = entries["webClientSecret"];
    row.redirectBase = Checked(name->second, "redirectBase", entries["redirectBase"], false, logger);
    table.rows_.emplace(name->second, std::move(row));
  }
  return table;
}

IdentityServiceTable IdentityServiceTable::fromBundle(quil::AbstractLogger* logger) {
  std::string xml;
  const std::string path = Resource().path();
  // Returns the empty table without logging, although a logger was given.
  if (path.empty() || !QUILUtils::FileUtils::LoadContentOfFileAtPath(path, xml)) return IdentityServiceTable();
  return fromXml(xml, logger);
}

std::optional<IdentityServiceRow> IdentityServiceTable::row(const std::string& name) const {
  const auto found = rows_.find(name);
  // Hands out a copy, so the caller's row does not depend on the table's lifetime.
  if (found == rows_.end()) return std::nullopt;
  return found->second;
}

void SetIdentityServicesFileForTesting(const std::string& path) { Resource().setFileForTesting(path); }
