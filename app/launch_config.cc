/*
 * Holds the launch settings as a table of texts and answers typed questions and service addresses
 * from it. loadFromConfigXml replaces the whole table while parseEmbeddedJson merges into it, so
 * the XML has to be loaded first. Readers share lock_ and writers hold it alone; the host table
 * has a lock of its own. The helpers find, value, environment and isTestFlagSetLocked expect lock_
 * to be held already, whereas host and the public getters take it themselves and must be called
 * without it.
 */
#include "app/launch_config.h"

#include <json/json.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/application_context_interface.h"
#include "foundation/os_utils.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kLogTag[] = "LaunchConfig";

constexpr char kCampaignId[] = "campaign_id";
constexpr char kVariationId[] = "variation_id";
constexpr char kEnvironmentKey[] = "environment";
constexpr char kManifestUrl[] = "manifestUrl";
constexpr char kSapCode[] = "sapCode";
constexpr char kVersion[] = "version";
constexpr char kProductName[] = "productName";
constexpr char kProductNameForAnalytics[] = "productNameForAnalytics";
constexpr char kLocale[] = "locale";
constexpr char kProductSize[] = "productSize";
constexpr char kContextID[] = "contextID";
constexpr char kActionList[] = "actionList";
constexpr char kComponent[] = "component";
constexpr char kVisitorGuid[] = "visitor_guid";
constexpr char kContextParams[] = "contextParams";
constexpr char kUserGuid[] = "userGuid";
constexpr char kMid[] = "mid";
constexpr char kAid[] = "aid";
constexpr char kVintrelVersion[] = "VintrelVersion";
constexpr char kMamUuid[] = "mam_uuid";
constexpr char kSecondarySapCode[] = "secondarySapCode";
constexpr char kLirraCohort[] = "lirra_cohort";
constexpr char kLirraUrl[] = "lirra_url";
constexpr char kBrowser[] = "browser";
constexpr char kContextParamsString[] = "context_params";
constexpr char kShowSurvey[] = "showSurvey";
constexpr char kShowPII[] = "showPII";
constexpr char kShowCarousel[] = "showCarousel";
constexpr char kIconInProgressBar[] = "iconInProgressBar";
constexpr char kContextGuid[] = "context_guid";
constexpr char kPackageServiceUrl[] = "packageServiceUrl";
constexpr char kFeatureServiceUrl[] = "featureServiceUrl";
constexpr char kProductServiceUrl[] = "productServiceUrl";
constexpr char kContentUrl[] = "contentUrl";

constexpr char kSurveyOffFlag[] = "asv";
// Same text as kTestVariation but a different role: this one names an option of the context, the
// other is compared with variation ids.
constexpr char kTestOption[] = "test";
constexpr char kTestVariation[] = "test";
constexpr char kEnUS[] = "en_US";

constexpr char kRowProduction[] = "PRODUCTION";
constexpr char kRowStage[] = "STAGE";
constexpr char kRowQE[] = "QE";
constexpr char kRowLocal[] = "LOCAL";

constexpr char kPackageServicePath[] = "/core/v1/applications";
constexpr char kFeatureServicePath[] = "/morva-glim-external/core/v3/features";
constexpr char kGlimPrefix[] = "/morva-glim-external";
constexpr char kProductServicePath[] =
    "/core/v4/products/all?channel=lmm&channel=sti&channel=services&channel=mobileApps";
constexpr char kContextServicePath[] = "/morva-glim-external/core/v2/context";
constexpr char kSmsServicePath[] = "/mns/v1/sms";
constexpr char kPersonalizationPath[] = "/v1/fetchcontent";

// Members of the embedded JSON read straight into the table (JSON member, key).
constexpr const char* kEmbeddedMembers[][2] = {
    {"sapcode", kSapCode},
    {"version", kVersion},
    {"environment", kEnvironmentKey},
    {"packageServiceUrl", kPackageServiceUrl},
    {"contentUrl", kContentUrl},
    {"showSurvey", kShowSurvey},
    {"showPII", kShowPII},
    {"showCarousel", kShowCarousel},
    {"iconInProgressBar", kIconInProgressBar},
};

// Keys whose values send the installer to a server; from unsigned data they must be https or loopback http.
constexpr const char* kUrlKeys[] = {kPackageServiceUrl, kProductServiceUrl, kFeatureServiceUrl, kManifestUrl,
                                    kContentUrl};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; any other "%" stays; "+" stays.
std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so a "%4" at the end of the text stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash.
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// A member's value as text: strings as they are, numbers and booleans as their JSON text, anything else "".
std::string memberText(const Json::Value& value) {
  try {
    if (value.isString() || value.isBool() || value.isNumeric()) return value.asString();
  } catch (const std::exception&) {
  }
  return std::string();
}

// The result points into the given object and is valid only while that object lives unchanged. A
// missing member and one that is not an object both give null.
const Json::Value* objectMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
  return member != nullptr && member->isObject() ? member : nullptr;
}

// Decodes member names and string values of a tree (a later name wins when two decode alike).
Json::Value decodedTree(const Json::Value& value) {
  if (value.isString()) return Json::Value(percentDecode(value.asString()));
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    // Names come in sorted order, which settles who wins: "%61" sorts before "a", both decode to
    // "a", and the value of the plain one stays.
    for (const std::string& name : value.getMemberNames()) out[percentDecode(name)] = decodedTree(value[name]);
    return out;
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : value) out.append(decodedTree(item));
    return out;
  }
  return value;
}

std::string styledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  std::string text = writer.write(value);
#pragma GCC diagnostic pop
  std::string out;
  for (char c : text) {
    // Removes the writer's own line breaks but keeps its indentation spaces. Line breaks inside
    // string values are not lost, because the writer has already escaped them.
    if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool isUrlKey(const std::string& key) {
  for (const char* urlKey : kUrlKeys) {
    if (key == urlKey) return true;
  }
  return false;
}

std::vector<std::string> lowerSplit(const std::string& text) {
  std::vector<std::string> pieces;
  StringUtils::SplitStrings(pieces, StringUtils::ToLower(text), "|");
  return pieces;
}

// Missing, empty and exactly "true" count as true; other texts, such as "TRUE" or "1", count as
// false.
bool trueWhenEmptyOrTrue(const std::optional<std::string>& value) { return !value || value->empty() || *value == "true"; }

}  // namespace

void LaunchConfig::setContext(ApplicationContextInterface* context) { context_.store(context); }

void LaunchConfig::setServiceHosts(ServiceHostTable table) {
  // Published as a shared pointer to a constant table, so a reader that already fetched the old
  // table can finish with it after the swap.
  auto shared = std::make_shared<const ServiceHostTable>(std::move(table));
  std::lock_guard guard(hostsLock_);
  hosts_ = std::move(shared);
}

quil::AbstractLogger* LaunchConfig::logger() const {
  ApplicationContextInterface* context = context_.load();
  return context != nullptr ? context->getLogger() : nullptr;
}

// Copies what is needed from the context before lock_ is taken, so that no call into the context
// happens under the lock.
LaunchConfig::ContextView LaunchConfig::contextView() const {
  ContextView view;
  if (ApplicationContextInterface* context = context_.load()) {
    view.locale = context->getLocale();
    std::string test;
    if (context->getOptionValue(kTestOption, test)) view.testOption = test;
  }
  return view;
}

// Keeps a missing key apart from an empty value, a difference value() drops. The overrides and the
// context GUID depend on it.
std::optional<std::string> LaunchConfig::find(const char* key) const {
  const auto entry = values.find(key);
  if (entry == values.end()) return std::nullopt;
  return entry->second;
}

std::string LaunchConfig::value(const char* key) const { return find(key).value_or(std::string()); }

// Returns true whatever the input. If the XML cannot be parsed, pairs stays empty and the table is
// emptied with it.
bool LaunchConfig::loadFromConfigXml(const std::string& xml) {
  QUILUtils::XMLParser parser;
  std::map<std::string, std::string> pairs;
  void* root = nullptr;
  if (parser.initWithXMLString(xml) && parser.getRootNode(root)) pairs = parser.getMapFromNode(root);
  // Parsing is done by now, so the lock covers just the swap.
  std::unique_lock guard(lock_);
  values = std::move(pairs);
  return true;
}

// False means the text was not a JSON object and the table is unchanged. Otherwise the data is
// merged: absent or empty members leave earlier values in place, apart from contextParams, which
// is replaced on each successful call.
bool LaunchConfig::parseEmbeddedJson(const std::string& json) {
  Json::Value root;
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // A root that is no object changes nothing.
  if (!root.isObject()) return false;
  const quil::TaggedLog log{kLogTag, logger()};
  std::vector<std::pair<std::string, std::string>> ignored;  // logged once the lock is released

  std::unique_lock guard(lock_);
  // Stores a non-empty text; URL keys only when they point at an allowed server.
  auto store = [&](const std::string& key, const std::string& text) {
    if (text.empty()) return;
    if (isUrlKey(key) && !isAllowedServiceUrl(text)) {
      ignored.emplace_back(key, text);
      // Leaves an earlier value of the key in place; only the new text is dropped.
      return;
    }
    values[key] = text;
  };

  for (const auto& member : kEmbeddedMembers) store(member[1], memberText(root.get(member[0], Json::Value())));

  const Json::Value* contextParams = objectMember(root, kContextParams);
  // Written directly and not through store. Without such a member the null value is written out,
  // so getContextParams returns the text "null".
  values[kContextParams] = styledText(contextParams != nullptr ? decodedTree(*contextParams) : Json::Value());
  if (contextParams != nullptr) {
    // Runs after the root members, so a "version" in here overrides the one stored above. Names
    // are taken undecoded, and URL keys pass the same test because store sees the name.
    for (const std::string& name : contextParams->getMemberNames()) store(name, memberText((*contextParams)[name]));
    // Overwrites the undecoded text the loop has just stored; if decoding gives nothing, that text
    // remains.
    store(kLirraUrl, percentDecode(memberText(contextParams->get(kLirraUrl, Json::Value()))));
  }

  // Must follow the loop above, which can bring in both ids. The lists are split here once, so a
  // later setValue on either key does not change them.
  campaignIds = lowerSplit(value(kCampaignId));
  variationIds = lowerSplit(value(kVariationId));

  // Intel is the answer if the call does not set one.
  QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
  QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture);
  if (const Json::Value* architectures = objectMember(root, "architectures")) {
    const Json::Value* platform = nullptr;
    if (architecture == QUILUtils::OSUtils::OS_ARCH_ARM) {
      platform = objectMember(*architectures, "macarm64");
    } else {
      platform = objectMember(*architectures, "osx10-64");
      // A 64-bit entry without members counts as missing, so the older name is tried.
      if (platform == nullptr || platform->empty()) platform = objectMember(*architectures, "osx10");
    }
    if (platform != nullptr) {
      const std::string size = memberText(platform->get(kProductSize, Json::Value()));
      // A size that reads as zero is not taken over, so an earlier usable size survives. The text
      // is stored and getProductSize converts it again.
      if (StringUtils::UTF8ToLong(size) != 0) values[kProductSize] = size;
    }
  }
  guard.unlock();
  for (const auto& [key, text] : ignored) {
    log(quil::QUIL_LOG_WARN, "Ignoring %s from the embedded launch data: %s", key.c_str(), text.c_str());
  }
  return true;
}

// Stores empty text too, which is not the same as having no entry: an empty override makes
// builtOnBase return empty text instead of a built address.
void LaunchConfig::setValue(const std::string& key, const std::string& text) {
  std::unique_lock guard(lock_);
  values[key] = text;
}

void LaunchConfig::setEnvironment(const std::string& text) { setValue(kEnvironmentKey, text); }

// Each getter returns a copy made under the shared lock, so no reference into the table gets out
// to where a writer could change it.
#define LAUNCH_CONFIG_GETTER(name, key)   \
  std::string LaunchConfig::name() const { \
    std::shared_lock guard(lock_);         \
    return value(key);                     \
  }

LAUNCH_CONFIG_GETTER(getCampaignId, kCampaignId)
LAUNCH_CONFIG_GETTER(getVariationId, kVariationId)
LAUNCH_CONFIG_GETTER(getManifestUrl, kManifestUrl)
LAUNCH_CONFIG_GETTER(getVersion, kVersion)
LAUNCH_CONFIG_GETTER(getProductName, kProductName)
LAUNCH_CONFIG_GETTER(getProductNameForAnalytics, kProductNameForAnalytics)
LAUNCH_CONFIG_GETTER(getLocale, kLocale)
LAUNCH_CONFIG_GETTER(getContextID, kContextID)
LAUNCH_CONFIG_GETTER(getActionList, kActionList)
LAUNCH_CONFIG_GETTER(getComponent, kComponent)
LAUNCH_CONFIG_GETTER(getVisitorGuid, kVisitorGuid)
LAUNCH_CONFIG_GETTER(getContextParams, kContextParams)
LAUNCH_CONFIG_GETTER(getUserGuid, kUserGuid)
LAUNCH_CONFIG_GETTER(getMid, kMid)
LAUNCH_CONFIG_GETTER(getAid, kAid)
LAUNCH_CONFIG_GETTER(getVintrelVersion, kVintrelVersion)
LAUNCH_CONFIG_GETTER(getMamUuid, kMamUuid)
LAUNCH_CONFIG_GETTER(getSecondarySapCode, kSecondarySapCode)
LAUNCH_CONFIG_GETTER(getLirraCohort, kLirraCohort)
LAUNCH_CONFIG_GETTER(getLirraUrl, kLirraUrl)
LAUNCH_CONFIG_GETTER(getBrowser, kBrowser)
LAUNCH_CONFIG_GETTER(getContextParamsString, kContextParamsString)

#undef LAUNCH_CONFIG_GETTER

std::string LaunchConfig::getEnvironment() const {
  // Gives the configured text in upper case, not the resolved environment: "stg" gives "STG", and
  // an unknown name comes back as written apart from case.
  std::shared_lock guard(lock_);
  return StringUtils::ToUpper(value(kEnvironmentKey));
}

std::string LaunchConfig::getSapCode() const {
  std::shared_lock guard(lock_);
  return StringUtils::ToUpper(value(kSapCode));
}

int64_t LaunchConfig::getProductSize() const {
  std::shared_lock guard(lock_);
  return StringUtils::UTF8ToLong(value(kProductSize));
}

bool LaunchConfig::isShowSurvey() const {
  // The view is taken before the lock; the flag is then tested first because it overrules the
  // stored setting.
  const ContextView view = contextView();
  std::shared_lock guard(lock_);
  if (isTestFlagSetLocked(kSurveyOffFlag, false, view)) return false;
  return trueWhenEmptyOrTrue(find(kShowSurvey));
}

bool LaunchConfig::isShowPII() const {
  std::shared_lock guard(lock_);
  return trueWhenEmptyOrTrue(find(kShowPII));
}

bool LaunchConfig::isShowCarousel() const {
  std::shared_lock guard(lock_);
  return trueWhenEmptyOrTrue(find(kShowCarousel));
}

// The default is the reverse of the show settings: missing or empty means false, and any other
// text except "false" means true.
bool LaunchConfig::isIconInProgressBar() const {
  std::shared_lock guard(lock_);
  const std::string text = value(kIconInProgressBar);
  return !text.empty() && text != "false";
}

bool LaunchConfig::isStageEnvironment() const {
  std::shared_lock guard(lock_);
  return environment() == Environment::kStage;
}

bool LaunchConfig::isSuiteAppSapCode() const {
  // getSapCode takes the lock and upper-cases the code, so this method must not lock as well and
  // compares with capitals.
  const std::string code = getSapCode();
  return code == "KLMC" || code == "KMSU";
}

bool LaunchConfig::isTestFlagSet(const std::string& flag, bool enUSOnly) const {
  const ContextView view = contextView();
  std::shared_lock guard(lock_);
  return isTestFlagSetLocked(flag, enUSOnly, view);
}

// A flag is on when the context's test option contains it, or when a campaign id contains it and
// the variation id at the same position is "test". The campaign ids were lower-cased on loading,
// so only a lower-case flag can match there.
bool LaunchConfig::isTestFlagSetLocked(const std::string& flag, bool enUSOnly, const ContextView& view) const {
  // Without a context the locale is unknown, so a flag limited to en_US is off.
  if (enUSOnly && (context_.load() == nullptr || view.locale != kEnUS)) return false;
  if (view.testOption && view.testOption->find(flag) != std::string::npos) return true;
  // Campaigns "ABC|asv1" with variations "x|test" switch "asv" on through the second pair. Entries
  // of the longer list that have no partner are ignored.
  for (size_t i = 0; i < campaignIds.size() && i < variationIds.size(); ++i) {
    if (campaignIds[i].find(flag) != std::string::npos && variationIds[i] == kTestVariation) return true;
  }
  return false;
}

// Holds the exclusive lock from lookup to insert; otherwise two threads could each create a GUID
// and return different ones. generated tells whether the GUID in use was created rather than
// supplied, also on later calls.
std::string LaunchConfig::getOrCreateContextGuid(std::string& generated) {
  std::unique_lock guard(lock_);
  generated = contextGuidGenerated ? "true" : "false";
  if (std::optional<std::string> existing = find(kContextGuid)) return *existing;
  std::string guid;
  StringUtils::GUIDString(guid);
  StringUtils::Replace(guid, "{", "");
  StringUtils::Replace(guid, "}", "");
  values[kContextGuid] = guid;
  contextGuidGenerated = true;
  generated = "true";
  return guid;
}

void LaunchConfig::setContextGuid(const std::string& guid, const std::string& generated) {
  std::unique_lock guard(lock_);
  values[kContextGuid] = guid;
  // Can only set the flag: any text but "true" leaves it as it was.
  if (generated == "true") contextGuidGenerated = true;
}

// Missing and unknown names mean production. Both "stg" and "Stage" give kStage, because case is
// ignored.
LaunchConfig::Environment LaunchConfig::environment() const {
  const std::string name = StringUtils::ToUpper(value(kEnvironmentKey));
  if (name == "STG" || name == "STAGE") return Environment::kStage;
  if (name == "QE") return Environment::kQE;
  if (name == kRowLocal) return Environment::kLocal;
  return Environment::kProduction;
}

std::shared_ptr<const ServiceHostTable> LaunchConfig::hostTable(quil::AbstractLogger* log) const {
  {
    std::lock_guard hostsGuard(hostsLock_);
    // Serves every call after the first load or after setServiceHosts.
    if (hosts_) return hosts_;
  }
  // Read with no lock held: the read logs.
  auto loaded = std::make_shared<const ServiceHostTable>(ServiceHostTable::fromBundle(log));
  std::lock_guard hostsGuard(hostsLock_);
  // Two threads may both have read the table, or setServiceHosts may have run meanwhile. The table
  // already in place wins, so all callers get the same one.
  if (!hosts_) hosts_ = std::move(loaded);
  return hosts_;
}

std::string LaunchConfig::host(ServiceHost which, bool logMissing) const {
  const std::shared_ptr<const ServiceHostTable> hosts = hostTable(logger());
  Environment configured = Environment::kProduction;
  {
    std::shared_lock guard(lock_);
    configured = environment();
  }
  // The QE row is used for these three hosts; in that environment the other services get their
  // production address.
  const bool catalogue = which == ServiceHost::kCatalogueApi || which == ServiceHost::kCatalogueCdn ||
                         which == ServiceHost::kStaticCatalogueCdn;
  const char* row = kRowProduction;
  switch (configured) {
    case Environment::kStage: row = kRowStage; break;
    case Environment::kQE: row = catalogue ? kRowQE : kRowProduction; break;
    // Only development builds ship the local row; elsewhere "LOCAL" is production.
    case Environment::kLocal: row = hosts->hasEnvironment(kRowLocal) ? kRowLocal : kRowProduction; break;
    case Environment::kProduction: break;
  }
  std::string address = hosts->address(row, which);
  if (address.empty() && logMissing) {
    const quil::TaggedLog log{kLogTag, logger()};
    log(quil::QUIL_LOG_ERROR, "No address for service host %s in environment %s", serviceHostName(which), row);
  }
  return address;
}

std::string LaunchConfig::getServiceBaseUrl(bool cdn) const {
  return host(cdn ? ServiceHost::kCatalogueCdn : ServiceHost::kCatalogueApi);
}

std::string LaunchConfig::builtOnBase(const char* overrideKey, bool cdn, const std::string& path) const {
  if (overrideKey != nullptr) {
    // The scope ends before host() is called, because host() locks lock_ again and a thread may
    // not lock a shared mutex it already holds.
    std::shared_lock guard(lock_);
    // An override is the complete address: neither the host nor the path is added to it.
    if (std::optional<std::string> given = find(overrideKey)) return *given;
  }
  const std::string base = host(cdn ? ServiceHost::kCatalogueCdn : ServiceHost::kCatalogueApi);
  // Without a host the result is empty, never a path on its own.
  return base.empty() ? std::string() : base + path;
}

std::string LaunchConfig::getPackageServiceUrl() const {
  return builtOnBase(kPackageServiceUrl, true, kPackageServicePath);
}

std::string LaunchConfig::getFeatureServiceUrl() const {
  return builtOnBase(kFeatureServiceUrl, false, kFeatureServicePath);
}

std::string LaunchConfig::getProductServiceUrl(bool cdn) const {
  // Only the non-CDN address carries the prefix. An override stored for this key replaces both
  // forms.
  return builtOnBase(kProductServiceUrl, cdn, std::string(cdn ? "" : kGlimPrefix) + kProductServicePath);
}

std::string LaunchConfig::getContextServiceUrl() const { return builtOnBase(nullptr, false, kContextServicePath); }

std::string LaunchConfig::getStaticCdnBaseUrl() const { return host(ServiceHost::kStaticCatalogueCdn); }

std::string LaunchConfig::getWebSiteBaseUrl() const { return host(ServiceHost::kWebSite); }

std::string LaunchConfig::getSmsServiceUrl() const {
  const std::string base = host(ServiceHost::kNotificationService);
  return base.empty() ? std::string() : base + kSmsServicePath;
}

std::string LaunchConfig::getPersonalizationContentUrl() const {
  const std::string base = host(ServiceHost::kPersonalizationService);
  return base.empty() ? std::string() : base + kPersonalizationPath;
}

std::string LaunchConfig::getAudienceDataServiceBaseUrl() const { return host(ServiceHost::kAudienceDataService); }

std::string LaunchConfig::getWebAnalyticsServiceBaseUrl() const { return host(ServiceHost::kWebAnalyticsService); }

// Passing false keeps a missing address out of the error log; the caller just gets empty text.
std::string LaunchConfig::getAudienceMatchBaseUrl() const { return host(ServiceHost::kAudienceMatch, false); }

// A stored contentUrl is returned unchanged and the arguments are then ignored. Otherwise the page
// address is built from the web site host, a country segment and the product code.
std::string LaunchConfig::getZephPageUrl(const std::string& productCode, const std::string& locale) const {
  {
    std::shared_lock guard(lock_);
    if (std::optional<std::string> content = find(kContentUrl)) return *content;
  }
  std::string url = host(ServiceHost::kWebSite);
  if (url.empty()) return url;  // no web site host: no address rather than a bare path
  std::string segment;
  // The segment is normally the country part of the locale: "en_GB" gives "gb". Two locales
  // differ: "fr_CA" gives "ca_fr" and "pt_BR" gives its language, "pt". A locale shorter than five
  // characters gives none.
  if (locale == "fr_CA") {
    segment = "ca_fr";
  } else if (locale == "pt_BR") {
    segment = StringUtils::ToLower(locale.substr(0, 2));
  } else if (locale.size() >= 5) {
    segment = StringUtils::ToLower(locale.substr(3, 2));
  }
  // "en_US" yields "us", which is left out, so its pages sit directly below the host. For "de_DE"
  // the path begins with "/de/zeph/".
  if (!segment.empty() && segment != "us") url += "/" + segment;
  return url + "/zeph/" + StringUtils::ToLower(productCode) + ".html?zeph=true";
}

std::map<std::string, std::string> LaunchConfig::valuesForTesting() const {
  std::shared_lock guard(lock_);
  return values;
}
