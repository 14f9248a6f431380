// LMIMMessageManager: the products and features data. The catalogue (catalogue service, then the static copy on
// the content-delivery network, then the disk cache), whether it holds the product, the feature flags (the
// apps-actions lists, the desktop service's pre-launch flag, the self-update version rules) and the global
// analytics parameters.
//
// Every download goes into a local string and is published under the data lock afterwards, so no lock is held
// while a request runs and the core's threads, which read the data, never see it half-written.
#include <json/json.h>

#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/launch_config.h"
#include "applet_host/applet_host_context.h"
#include "applet_host/internal/json_text.h"
#include "applet_host/internal/lmim_log.h"
#include "applet_host/internal/version_range.h"
#include "applet_host/lmim_message_manager.h"
#include "download_engine/pelk_helper.h"
#include "foundation/file_utils.h"
#include "foundation/os_utils.h"
#include "foundation/secure_disk_cache.h"
#include "foundation/string_utils.h"
#include "foundation/xml_parser.h"

namespace {

using applet_host_internal::CompareVersions;
using applet_host_internal::ParseJson;
using applet_host_internal::RangeComparison;
using applet_host_internal::VersionRange;
using lmim_log::kLevelInfo;
using lmim_log::kLevelTrace;
using lmim_log::kLevelWarn;
using lmim_log::Log;
using QUILUtils::OSUtils;

// The requests.
constexpr char kAppIdHeader[] = "x-morva-app-id";
constexpr char kAppIdValue[] = "LumeraInstaller";
constexpr char kAppVersionHeader[] = "x-morva-app-version";
constexpr char kAcceptHeader[] = "Accept";
constexpr char kAcceptValue[] = "application/xml";
constexpr char kAuthorizationHeader[] = "Authorization";
// The trailing space belongs to the header value, because DataRequest appends the token straight
// after it.
constexpr char kBearerPrefix[] = "Bearer ";

// The catalogue's platform query and the static copy's platform folder, by processor.
constexpr char kIntelPlatformQuery[] = "&platform=osx10-64,osx10";
// An ARM machine asks for the Intel platforms as well as its own in one query, whereas the static
// copy is addressed by a single folder per processor.
constexpr char kArmPlatformQuery[] = "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
constexpr char kOtherPlatformQuery[] = "&platform=osx10";
constexpr char kCatalogueQuery[] = "&_type=xml&productType=Desktop";
constexpr char kPersonGuidQuery[] = "&personGuid=";
constexpr char kPayloadQuery[] = "&payload=true";
constexpr char kStaticCataloguePath[] = "/products/all/mlmc";
constexpr char kIntelStaticFolder[] = "/osx10-64";
constexpr char kArmStaticFolder[] = "/macarm64";
constexpr char kStaticCatalogueFile[] = "/response.xml";

constexpr char kCatalogueDownloadedMessage[] = "Successfully downloaded products data from GLIM";
constexpr char kCatalogueFailedFormat[] =
    "Unable to fetch the products data from GLIM server. Error code: %d. Fallback to static CDN";
constexpr char kStaticDownloadedMessage[] = "Successfully downloaded products data from static CDN";
constexpr char kStaticFailedFormat[] = "Unable to fetch the products data from static CDN. Error code: %d";
constexpr char kCatalogueNotXmlMessage[] = "Failed to init XML parser with all products data";
// The name after the dollar sign must match kSapCodeVariable, which holds it without the sign. If
// they differ, the query refers to a variable that was not bound.
constexpr char kProductQuery[] = "/channels/channel/products/product[@id=$sapCode]";
constexpr char kSapCodeVariable[] = "sapCode";

// The cache.
constexpr char kStageCacheSkippedMessage[] = "Skipping product data caching in stage";
constexpr char kCachingMessage[] = "Caching product data";
constexpr char kCacheFolderUnknownMessage[] = "The folder of the product data cache is not known; nothing cached.";
constexpr char kCacheFolder[] = "com.morva.mlmc.apps";
constexpr char kCacheName[] = "products_zeph";

// The features.
constexpr char kFeaturesFailedFormat[] = "Unable to fetch the features data from server. Error code: %d";
constexpr char kFeatureEntryQuery[] = "//feature-response/feature-entry";
constexpr char kIdAttribute[] = "id";
constexpr char kStateAttribute[] = "state";
constexpr char kDataElement[] = "data";
constexpr char kEnabledState[] = "ENABLED";
constexpr char kAppsActionsFeature[] = "com.morva.quil.mlm.v1.appsActions";
constexpr char kPreLaunchFeature[] = "com.morva.quil.zeph.v1.prelaunchMDS";
constexpr char kSelfUpdateFeature[] = "com.morva.lmd.update";
constexpr char kActionListQuery[] = "//actionLists/actionList";
constexpr char kActionsQuery[] = "//actions";
constexpr char kPhaseAttribute[] = "phase";
constexpr char kAppsActionsNotXmlMessage[] = "Inside checkFeatureList | The apps actions data is not XML; skipped";
constexpr char kPreLaunchFormat[] = "Got prelaunch feature flag: %s";
constexpr char kUpdateDisabledFormat[] = "Update feature flag is disabled: %s";
constexpr char kUnparsableJsonMessage[] = "Inside checkFeatureList | Unable to parse featureJsonStr";
constexpr char kVersionMissingMessage[] = "Inside checkFeatureList | version is missing from featureValue";
constexpr char kRulesMissingMessage[] = "Inside checkFeatureList | RulesNode is missing from featureValue";
constexpr char kNoRuleFormat[] = "Inside checkFeatureList | No rule is defined for current platform:(%s)";
constexpr char kBadRuleFormat[] = "Inside checkFeatureList | Rule (%s) of %s is not a version range; skipped";
constexpr char kBoundsFormat[] =
    "Inside checkFeatureList | LowerBound:(%s) UpperBound:(%s) lowerBoundInclusive:(%d) upperBoundInclusive:(%d)";
constexpr char kResultsFormat[] = "Inside checkFeatureList | LowerBoundResult:(%d) UpperBoundResult:(%d)";
constexpr char kCompatibleFormat[] = "Inside checkFeatureList | Feature compatible with SUVersion:(%s)";
constexpr char kUpdatingHighestFormat[] =
    "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(%s)";
constexpr char kVersionFoundFormat[] = "Inside checkFeatureList | SelfUpdateVersion found for user: %s for feature:%s";
constexpr char kVersionMember[] = "version";
constexpr char kRulesMember[] = "rules";
// Rules are looked up under this one key on both processors; the architecture plays no part in the
// self-update check.
constexpr char kPlatformRuleKey[] = "osx10";

// The global analytics parameters.
constexpr char kAnalyticsExtension[] = "Analytics_CoreExt";
constexpr char kAnalyticsExtensionVersion[] = "1.0";
constexpr char kEventTrackingParamsMessage[] = "mlmc.analytics.qelt.addGlobalParams";
constexpr char kCollectionParamsMessage[] = "mlmc.analytics.ravix.addGlobalParams";
constexpr char kEventTrackingParamsFormat[] = "Sending qelt.addGlobalParams to Analytics Manager => %s";
constexpr char kCollectionParamsFormat[] = "Sending ravix.addGlobalParams to Analytics Manager => %s";
constexpr char kParamsNotBuiltFormat[] = "Could not build the %s parameters; nothing sent.";
// The empty root that ParamsXml parses first, so that the parameters have a node to be added to.
constexpr char kParamsDocument[] = "<analyticsParams/>";
constexpr char kAnalyticsSource[] = "ZEPH";

using Params = std::vector<std::pair<const char*, std::string>>;

// The request both fetches make.
DLEInputStruct DataRequest(AppletHostContext& context, const std::string& url, bool features) {
  DLEInputStruct request;
  request.serverFullPath = url;
  DLEPrefStruct& preferences = request.preferences;
  preferences.customHeaders[kAppIdHeader] = kAppIdValue;
  // Only the features request carries the installer's version; the catalogue request goes out
  // without this header.
  if (features) preferences.customHeaders[kAppVersionHeader] = kInstallerVersion;
  preferences.customHeaders[kAcceptHeader] = kAcceptValue;
  const std::string token = context.getAccessToken();
  // With no token the header is left out altogether, rather than sent as a bare "Bearer " with
  // nothing behind it.
  if (!token.empty()) preferences.customHeaders[kAuthorizationHeader] = kBearerPrefix + token;
  preferences.proxyUserName = context.getProxyUserName();
  preferences.proxyPassword = context.getProxyPassword();
  request.flag = false;
  preferences.singleStream = true;
  request.adaptiveThreadCount = false;
  request.resumable = false;
  return request;
}

// Downloads the request into `out` (untouched on failure); false with the engine's error code.
bool Download(const DLEInputStruct& request, std::string& out, int32_t& errorCode) {
  PELKHelper helper;
  std::string text;
  // The download is tried only when initialisation returned 0. A non-zero result of either step
  // ends in the same branch, and the code handed to the caller is then the one getLastError
  // reports, not `result`; the error type is dropped.
  int32_t result = helper.initialize(request, true);
  if (result == 0) result = helper.downloadToString(text);
  if (result != 0) {
    int32_t type = 0;
    helper.getLastError(type, errorCode);
    return false;
  }
  // Collecting the reply in `text` first is what keeps a partly received one out of the caller's
  // string.
  out = std::move(text);
  return true;
}

OSUtils::OSArchitecture Architecture() {
  // The outcome of the lookup is not checked, so this preset decides: if the call leaves the
  // variable alone, the machine is treated as Intel.
  OSUtils::OSArchitecture architecture = OSUtils::OS_ARCH_INTEL;
  OSUtils::GetCurrentOSArchitecture(architecture);
  return architecture;
}

// The switch has no default; a processor value other than the two listed drops out of it and gets
// the plain osx10 query.
const char* PlatformQuery(OSUtils::OSArchitecture architecture) {
  switch (architecture) {
    case OSUtils::OS_ARCH_INTEL: return kIntelPlatformQuery;
    case OSUtils::OS_ARCH_ARM: return kArmPlatformQuery;
  }
  return kOtherPlatformQuery;
}

// The folder sits between the fixed path and the file name, so ARM gives
// "/products/all/mlmc/macarm64/response.xml". An unlisted processor adds no folder and gives
// "/products/all/mlmc/response.xml".
const char* StaticFolder(OSUtils::OSArchitecture architecture) {
  switch (architecture) {
    case OSUtils::OS_ARCH_INTEL: return kIntelStaticFolder;
    case OSUtils::OS_ARCH_ARM: return kArmStaticFolder;
  }
  return "";
}

// The running system's version as "major.minor.patch" ("0.0.0" when it names none).
std::string OSVersionText() {
  OSUtils::OSVersion version;
  OSUtils::GetCurrentOSVersion(version);
  std::string text;
  OSUtils::GetOSVersionStringFromOSVersion(version, text);
  return text;
}

// A missing attribute and an empty one both come back as "", so callers cannot tell them apart.
// The node must belong to the document passed with it.
std::string Attribute(QUILUtils::XMLParser& document, void* node, const char* name) {
  const std::map<std::string, std::string> attributes = document.getAttrsMapOfNode(node);
  const auto found = attributes.find(name);
  return found == attributes.end() ? std::string() : found->second;
}

// Works like Attribute, but on the child elements: an absent child gives "", which the callers
// then hand to their XML or JSON parser like other text.
std::string ChildText(QUILUtils::XMLParser& document, void* node, const char* name) {
  const std::map<std::string, std::string> children = document.getMapFromNode(node);
  const auto found = children.find(name);
  return found == children.end() ? std::string() : found->second;
}

// The apps-actions lists of one feature entry's data: list id, then phase, then the XML text of its actions
// element. The first text of a phase and the first list of an id are kept. False when the data is not XML.
bool ReadActionLists(const std::string& data, std::map<std::string, std::map<std::string, std::string>>& lists) {
  // The caller's map is added to, not replaced, so several feature entries can contribute to one
  // result. When the data is not XML, the map is left as it was.
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(data)) return false;
  int count = 0;
  void* listNodes = document.getNodeListForXQuery(kActionListQuery, &count);
  for (int i = 0; i < count; ++i) {
    void* listNode = document.getNodeAtIndexFromNodeList(listNodes, i);
    std::string listXml;
    // Each list is written out and parsed again as a document of its own, because "//actions"
    // searches a whole document. Run on the outer document, it would return the actions of all the
    // lists together. A list that cannot be written out or parsed is skipped and the rest are
    // still read.
    QUILUtils::XMLParser list;
    if (!document.getXMLStringOfNode(listNode, listXml) || !list.initWithXMLString(listXml)) continue;
    std::map<std::string, std::string> phases;
    int actionCount = 0;
    void* actionNodes = list.getNodeListForXQuery(kActionsQuery, &actionCount);
    for (int a = 0; a < actionCount; ++a) {
      void* actionNode = list.getNodeAtIndexFromNodeList(actionNodes, a);
      std::string actionsXml;
      if (list.getXMLStringOfNode(actionNode, actionsXml)) {
        // The action node comes from the inner document, so its phase is read through `list`. An
        // element without a phase is filed under "", and emplace ignores a second text for a phase
        // already present.
        phases.emplace(Attribute(list, actionNode, kPhaseAttribute), actionsXml);
      }
    }
    // The id is read from the outer document, which owns listNode. A list without actions is
    // stored too, with an empty phase map, and then counts as the first list of its id.
    lists.emplace(Attribute(document, listNode, kIdAttribute), std::move(phases));
  }
  // True means only that the data was XML; it may have held no lists at all.
  return true;
}

// A string member of an object; "" when absent or of another type.
std::string StringMember(const Json::Value& object, const char* name) {
  // JsonCpp's find accepts only an object or null, so other types such as an array or a number
  // have to be turned away before the lookup.
  if (!object.isObject()) return std::string();
  // This form of find takes the start and the end of the name, and returns a null pointer when
  // there is no such member.
  const Json::Value* member = object.find(name, name + std::strlen(name));
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// "<analyticsParams>" with the parameters as children, in order.
bool ParamsXml(const Params& params, std::string& xml) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  if (!document.initWithXMLString(kParamsDocument) || !document.getRootNode(root)) return false;
  for (const auto& [name, value] : params) {
    // One parameter that cannot be added fails the whole document, so the caller sends either the
    // full set or nothing.
    if (!document.addChildToNode(name, value, root)) return false;
  }
  return document.getXMLString(xml);
}

}  // namespace

// Returning a copy keeps the lock down to the time of copying: callers parse or write their own
// text while another thread may publish a new one. The mutex is not recursive, so this must not be
// called with dataMutex_ held.
std::string LMIMMessageManager::productsDataCopy() const {
  std::lock_guard<std::mutex> guard(dataMutex_);
  return data_.productsDataXml;
}

// Follows the same rule as productsDataCopy: dataMutex_ must not be held by the caller.
std::string LMIMMessageManager::featuresDataCopy() const {
  std::lock_guard<std::mutex> guard(dataMutex_);
  return data_.featuresDataXml;
}

// Tries the catalogue service, then the static copy, and publishes whichever arrived. If both
// fail, the catalogue already held stays in place, and it is still passed on to the cache.
void LMIMMessageManager::fetchProductsData() {
  LaunchConfig& config = context_.getLaunchConfig();
  const OSUtils::OSArchitecture architecture = Architecture();
  // The appended parts begin with "&", so the service URL has to bring the "?" part of the query
  // with it.
  std::string url = config.getProductServiceUrl(false) + PlatformQuery(architecture) + kCatalogueQuery;
  // This is a local, non-const copy because the encoding below changes the string in place. With
  // no GUID the parameter is omitted instead of being sent empty.
  std::string personGuid = context_.getPersonGuid();
  if (!personGuid.empty()) {
    // The GUID comes from the identity service: it goes into the query as one encoded value.
    StringUtils::GetURLEncodedString(personGuid);
    url += kPersonGuidQuery + personGuid;
  }
  url += kPayloadQuery;

  DLEInputStruct request = DataRequest(context_, url, false);
  std::string catalogue;
  int32_t errorCode = 0;
  bool downloaded = Download(request, catalogue, errorCode);
  if (downloaded) {
    Log(kLevelInfo, kCatalogueDownloadedMessage);
  } else {
    Log(kLevelWarn, kCatalogueFailedFormat, errorCode);
    // The static copy is requested with the same settings; only the address changes, and it uses
    // the architecture found at the start.
    request.serverFullPath =
        config.getStaticCdnBaseUrl() + kStaticCataloguePath + StaticFolder(architecture) + kStaticCatalogueFile;
    // Cleared so that the code of the first failure cannot show up in the message about the
    // second.
    errorCode = 0;
    downloaded = Download(request, catalogue, errorCode);
    if (downloaded) {
      Log(kLevelInfo, kStaticDownloadedMessage);
    } else {
      Log(kLevelWarn, kStaticFailedFormat, errorCode);
    }
  }
  bool held = false;
  {
    std::lock_guard<std::mutex> guard(dataMutex_);
    // Nothing is assigned after a double failure, so an earlier catalogue is not replaced by an
    // empty string.
    if (downloaded) data_.productsDataXml = std::move(catalogue);
    // Whether there is anything to cache is decided under the same lock as the publishing. It is
    // true for an older catalogue too, and false when the text is empty, so that an empty
    // catalogue is not written over the cache.
    held = !data_.productsDataXml.empty();
  }
  // This has to come after the block above: cacheProductsData takes dataMutex_ again through
  // productsDataCopy, and would deadlock if it were still held.
  if (held) cacheProductsData();
}

// False means that a catalogue was parsed and does not list the product. When the catalogue cannot
// be parsed the question stays open and the answer is true, so a failed fetch alone does not make
// a product count as missing.
bool LMIMMessageManager::isProductInProductsData() {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(productsDataCopy())) {
    Log(kLevelWarn, kCatalogueNotXmlMessage);
    return true;
  }
  // The product code comes from the unsigned launch data: it is bound, never pasted into the query.
  document.setQueryVariable(kSapCodeVariable, context_.getLaunchConfig().getSapCode());
  std::vector<std::string> products;
  int count = 0;
  // Only the count matters; the values are collected because the call needs somewhere to put them.
  // The variable must be bound before this line, since the query refers to it.
  document.stringValueListForXQuery(kProductQuery, products, &count);
  return count >= 1;
}

// Writes the catalogue currently held, not one passed in, so it must be called after publishing
// and without dataMutex_.
void LMIMMessageManager::cacheProductsData() {
  if (context_.getLaunchConfig().isStageEnvironment()) {
    Log(kLevelTrace, kStageCacheSkippedMessage);
    return;
  }
  Log(kLevelTrace, kCachingMessage);
  std::string base;
  // `base` grows step by step into the user folder, then com.morva.mlmc.apps, then products_zeph.
  // The first step that fails ends the chain, and nothing is written to a half-built path.
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_USER_MAKER_QUIL, base) ||
      !QUILUtils::FileUtils::AppendPath(base, kCacheFolder) || !QUILUtils::FileUtils::AppendPath(base, kCacheName)) {
    Log(kLevelWarn, kCacheFolderUnknownMessage);
    return;
  }
  // One write at a time, each of the catalogue held when it starts: the three files never mix two catalogues.
  std::lock_guard<std::mutex> cacheGuard(cacheMutex_);
  // The lock order is cacheMutex_, then dataMutex_ inside productsDataCopy; taking them the other
  // way round elsewhere could deadlock. The data lock is released once the copy is made, so
  // readers do not wait for the disk.
  QUILUtils::SecureDiskCache(base).writeCacheFile(productsDataCopy(), "");
}

// Replaces the features text only after a successful download, then evaluates it. A failed
// download returns early, leaving the earlier text in place and not evaluating it again.
void LMIMMessageManager::fetchFeaturesData() {
  const DLEInputStruct request = DataRequest(context_, context_.getLaunchConfig().getFeatureServiceUrl(), true);
  std::string features;
  int32_t errorCode = 0;
  if (!Download(request, features, errorCode)) {
    Log(kLevelWarn, kFeaturesFailedFormat, errorCode);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(dataMutex_);
    data_.featuresDataXml = std::move(features);
  }
  // Called outside the block above because checkFeatureList takes dataMutex_ itself, first for its
  // copy and later to store the lists.
  checkFeatureList();
}

// Makes one pass over the feature entries. The pre-launch flag is set as soon as its entry is met,
// while action lists and the best self-update version are gathered in locals and handed over after
// the loop. False means the text was not XML; entries that are skipped or rejected still leave the
// result true.
bool LMIMMessageManager::checkFeatureList() {
  QUILUtils::XMLParser document;
  if (!document.initWithXMLString(featuresDataCopy())) return false;

  std::map<std::string, std::map<std::string, std::string>> actionLists;
  std::string highest;
  std::string highestId;
  // Read once, before the loop, so that each self-update entry is judged against the same system
  // version.
  const std::string osVersion = OSVersionText();
  int count = 0;
  void* entries = document.getNodeListForXQuery(kFeatureEntryQuery, &count);
  for (int i = 0; i < count; ++i) {
    void* entry = document.getNodeAtIndexFromNodeList(entries, i);
    const std::string id = Attribute(document, entry, kIdAttribute);
    if (id.empty()) continue;
    const std::string state = Attribute(document, entry, kStateAttribute);
    if (id == kAppsActionsFeature) {
      // The entry's state is not consulted here: its lists are read whether or not it says
      // ENABLED. Lists from an earlier entry survive when this one is not XML.
      if (!ReadActionLists(ChildText(document, entry, kDataElement), actionLists)) {
        Log(kLevelWarn, kAppsActionsNotXmlMessage);
      }
    } else if (id == kPreLaunchFeature) {
      Log(kLevelInfo, kPreLaunchFormat, state.c_str());
      // Only the exact text "ENABLED" turns the flag on; a missing state or other spelling turns
      // it off. Without such an entry the flag is not touched.
      context_.setDesktopServicePreLaunchFlag(state == kEnabledState);
    } else if (id.find(kSelfUpdateFeature) != std::string::npos) {
      evaluateSelfUpdate(id, state, ChildText(document, entry, kDataElement), osVersion, highest, highestId);
    }
  }

  {
    // Lists already held keep their phases; new ones are added.
    std::lock_guard<std::mutex> guard(dataMutex_);
    for (auto& [listID, phases] : actionLists) data_.actionsById.emplace(listID, std::move(phases));
  }
  // Sent after the loop and outside the lock, so at most one version goes out per check. It stays
  // empty, and nothing is sent, when no entry passed its rule.
  if (!highest.empty()) {
    Log(kLevelInfo, kVersionFoundFormat, highest.c_str(), highestId.c_str());
    context_.sendDesktopAppVersion(highest);
  }
  return true;
}

// Puts one self-update entry through a chain of checks: state, JSON, version, rules, platform
// rule, range. The first that fails returns with `highest` and `highestId` unchanged, so a bad
// entry cannot spoil what an earlier one offered.
void LMIMMessageManager::evaluateSelfUpdate(const std::string& id, const std::string& state, const std::string& data,
                                            const std::string& osVersion, std::string& highest,
                                            std::string& highestId) {
  if (state != kEnabledState) {
    Log(kLevelInfo, kUpdateDisabledFormat, id.c_str());
    return;
  }
  Json::Value feature;
  if (!ParseJson(data, feature)) {
    Log(kLevelWarn, kUnparsableJsonMessage);
    return;
  }
  const std::string version = StringMember(feature, kVersionMember);
  if (version.empty()) {
    Log(kLevelWarn, kVersionMissingMessage);
    return;
  }
  // Calling find directly is valid here because a non-empty version already proves that `feature`
  // is an object.
  const Json::Value* rules = feature.find(kRulesMember, kRulesMember + std::strlen(kRulesMember));
  if (rules == nullptr || !rules->isObject()) {
    Log(kLevelWarn, kRulesMissingMessage);
    return;
  }
  const std::string rule = StringMember(*rules, kPlatformRuleKey);
  // An absent rule and one that is not a string look the same here; in both cases the version is
  // not offered.
  if (rule.empty()) {
    Log(kLevelTrace, kNoRuleFormat, kPlatformRuleKey);
    return;
  }
  const std::optional<VersionRange> range = applet_host_internal::ParseVersionRange(rule);
  if (!range) {
    Log(kLevelWarn, kBadRuleFormat, rule.c_str(), id.c_str());
    return;
  }
  Log(kLevelTrace, kBoundsFormat, range->lower.c_str(), range->upper.c_str(), range->lowerInclusive ? 1 : 0,
      range->upperInclusive ? 1 : 0);
  // The range is about the operating system: osVersion is compared with the bounds, while
  // `version` is what would be offered if it fits.
  const RangeComparison comparison = applet_host_internal::CompareWithRange(*range, osVersion);
  Log(kLevelTrace, kResultsFormat, comparison.lowerResult, comparison.upperResult);
  if (!applet_host_internal::IsInside(*range, comparison)) return;

  Log(kLevelTrace, kCompatibleFormat, version.c_str());
  // Only a strictly higher version replaces the candidate. If the fitting entries offer 5.1, 5.3
  // and 5.3 in that order, the first 5.3 wins and its id is the one logged.
  if (highest.empty() || CompareVersions(version, highest) == 1) {
    Log(kLevelTrace, kUpdatingHighestFormat, version.c_str());
    highest = version;
    highestId = id;
  }
}

// Builds two parameter sets from the same launch data and sends each to the analytics extension as
// its own message. They are independent: when one cannot be built, that is logged and the other is
// still tried.
void LMIMMessageManager::sendAnalyticsGlobalParams() {
  LaunchConfig& config = context_.getLaunchConfig();
  const std::string webContext = config.getContextParams();
  const std::string sapCode = config.getSapCode();

  const Params eventTracking = {
      {"webContext", webContext},
      {"source", kAnalyticsSource},
      {"MLMC_BRIX_Version", kInstallerVersion},
      {"zephSapCode", sapCode},
  };
  std::string xml;
  if (ParamsXml(eventTracking, xml)) {
    Log(kLevelTrace, kEventTrackingParamsFormat, xml.c_str());
    sendAsyncMessageToApplet(kAnalyticsExtension, kAnalyticsExtensionVersion, kEventTrackingParamsMessage, xml);
  } else {
    Log(kLevelWarn, kParamsNotBuiltFormat, "qelt");
  }

  std::string created;
  // The call also fills `created`, which the list below copies as context.init, so it has to run
  // before the list is built.
  const std::string contextGuid = config.getOrCreateContextGuid(created);
  const Params collection = {
      {"context.guid", contextGuid},
      {"context.init", created},
      {"context.params", config.getContextParamsString()},
      {"lmi.webContext", webContext},
      {"lmi.source", kAnalyticsSource},
      {"lmi.MLMC_BRIX_Version", kInstallerVersion},
      {"lmi.zephSapCode", sapCode},
  };
  // The string is shared by both messages; clearing it keeps the first document's text out of the
  // second.
  xml.clear();
  if (ParamsXml(collection, xml)) {
    Log(kLevelTrace, kCollectionParamsFormat, xml.c_str());
    sendAsyncMessageToApplet(kAnalyticsExtension, kAnalyticsExtensionVersion, kCollectionParamsMessage, xml);
  } else {
    Log(kLevelWarn, kParamsNotBuiltFormat, "ravix");
  }
}
