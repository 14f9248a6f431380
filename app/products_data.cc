/*
 * Fetches the product catalogue over HTTP, keeps the first body that parses as an XML document,
 * and answers queries from it. getProductsData runs fetch on the caller's thread or on a worker;
 * fetch builds the URL, sends the request and stores the document under mutex_. The queries run
 * XPath against that document, and the version list and latest version are cached once found. The
 * Locked functions expect mutex_ to be held already, so that they can call each other without
 * taking it twice. threadMutex_ is taken before mutex_, and the worker itself takes only mutex_,
 * so joining it under threadMutex_ cannot deadlock.
 */
#include "app/products_data.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "app/application_context_interface.h"
#include "app/launch_config.h"
#include "foundation/string_utils.h"
#include "foundation/url_utils.h"
#include "foundation/xml_parser.h"

namespace {

constexpr char kProductPath[] = "/channels/channel/products/product";
// The version and key reach queries as bound variables, never as query text.
constexpr char kProductOfVersion[] = "/channels/channel/products/product[@version=$version]";

std::string upper(std::string text) {
  // std::toupper is defined only for unsigned char values and EOF, so the lambda takes its
  // argument as unsigned char; a plain negative char would be undefined behaviour.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

}  // namespace

ProductsData::ProductsData(ApplicationContextInterface& context) : ProductsData(context, Limits()) {}

ProductsData::ProductsData(ApplicationContextInterface& context, Limits limits)
    : context_(context), limits_(limits) {}

ProductsData::~ProductsData() {
  // The worker uses this object through a raw pointer, so it must be joined before any member is
  // destroyed. A fetch still running holds the destructor up until its request ends.
  std::lock_guard guard(threadMutex_);
  if (threadToJoin_) fetchThread_.waitForFinish();
  threadToJoin_ = false;
}


std::string ProductsData::buildProductsUrl(const std::string& sapCode) const {
  QUILUtils::OSUtils::OSArchitecture architecture = QUILUtils::OSUtils::OS_ARCH_INTEL;
  QUILUtils::OSUtils::GetCurrentOSArchitecture(architecture);
  return buildProductsUrl(sapCode, architecture);
}

std::string ProductsData::buildProductsUrl(const std::string& sapCode,
                                           QUILUtils::OSUtils::OSArchitecture architecture) const {
  // The parameters are appended with a leading "&", so the address from LaunchConfig must already
  // contain a query part. On Intel the text added is
  // "&platform=osx10-64,osx10&_type=xml&productType=Desktop&payload=true", followed by the sapCode
  // parameter if there is a code.
  std::string url = context_.getLaunchConfig().getProductServiceUrl(true);
  if (architecture == QUILUtils::OSUtils::OS_ARCH_ARM) {
    url += "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
  } else {
    url += "&platform=osx10-64,osx10";
  }
  url += "&_type=xml&productType=Desktop";
  url += "&payload=true";
  // A code with URL-structure characters must not add parameters of its own; real codes pass unchanged.
  if (!sapCode.empty()) url = QUILUtils::URLUtils::addQueryParamsToUrl(url, {{"sapCode", sapCode}});
  return url;
}

bool ProductsData::getProductsData(const std::string& sapCode, bool asynchronous) {
  {
    std::lock_guard guard(mutex_);
    if (document_) return true;
    // An empty code keeps the stored one. The worker relies on this: it passes "" and fetches with
    // the code its starter left here.
    if (!sapCode.empty()) sapCode_ = sapCode;
  }
  if (!asynchronous) return fetch();

  std::lock_guard threadGuard(threadMutex_);
  // The previous worker has to be joined before fetchThread_ is used again, so even an
  // asynchronous call can block until an earlier fetch ends. If that fetch stored a catalogue, the
  // new worker finds it and returns without a request.
  if (threadToJoin_) fetchThread_.waitForFinish();
  threadToJoin_ = false;
  {
    std::lock_guard guard(mutex_);
    // Set before the thread exists, so that a query arriving right after this call returns waits
    // for the worker instead of finding no document.
    fetching_ = true;
  }
  if (!fetchThread_.createNativeThread(&ProductsData::fetchThreadProc, this)) {
    {
      // No worker will clear the flag in this case, so it is reset here and the waiters are woken;
      // otherwise they would wait forever.
      std::lock_guard guard(mutex_);
      fetching_ = false;
    }
    fetchEnded_.notify_all();
    log(quil::QUIL_LOG_WARN, "failed to create a new thread for getting products data.");
    return false;
  }
  threadToJoin_ = true;
  return true;
}

void ProductsData::fetchThreadProc(void* self) {
  auto* data = static_cast<ProductsData*>(self);
  data->getProductsData("", false);
  {
    // Cleared whether the fetch succeeded or failed, since waiters need to know only that it
    // ended; they check document_ themselves.
    std::lock_guard guard(data->mutex_);
    data->fetching_ = false;
  }
  data->fetchEnded_.notify_all();
}

bool ProductsData::fetch() {
  log(quil::QUIL_LOG_INFO, "Getting Products Data");
  std::string sapCode;
  {
    // mutex_ is held only to copy the code here and to store the result at the end, so queries are
    // not blocked by it during the network transfer.
    std::lock_guard guard(mutex_);
    sapCode = sapCode_;
  }
  QUILUtils::HTTPRequest request;
  request.baseURL = buildProductsUrl(sapCode);
  request.method = "GET";
  request.timeout = limits_.requestTimeoutSeconds;
  request.headers["x-morva-app-id"] = "LumeraInstaller";
  request.headers["Accept"] = "application/xml";

  QUILUtils::HTTPConnector connector(limits_.connector);
  connector.setLogger(context_.getLogger());
  const std::string proxyUser = context_.getProxyUserName();
  if (!proxyUser.empty()) connector.setProxyCredentials(proxyUser, context_.getProxyPassword());
  std::map<std::string, std::string> responseHeaders;
  std::string body;
  const int32_t result = connector.sendHTTPRequest(request, &responseHeaders, body);
  const int32_t status = connector.getHTTPResponseCode();
  // An error page or a cut transfer must not become the catalogue for the run.
  if (result != 0 || status < 200 || status > 299) {
    log(quil::QUIL_LOG_WARN, "Could not get ProductSpecific data: request result %d, HTTP status %d", result, status);
    return false;
  }
  if (body.empty()) {
    log(quil::QUIL_LOG_WARN, "Could not get ProductSpecific data since it is empty");
    return false;
  }
  // Parsed into a local object first, so a body that does not parse leaves document_ null and a
  // later call can fetch again.
  auto parsed = std::make_unique<QUILUtils::XMLParser>();
  parsed->setLogger(context_.getLogger());
  if (!parsed->initWithXMLString(body)) {
    log(quil::QUIL_LOG_WARN, "failed in to init products data with XML Parser");
    return false;
  }
  std::lock_guard guard(mutex_);
  // Two fetches can overlap, for example a synchronous call beside the worker. The first document
  // stays, because versions_ and latestVersion_ may already be derived from it.
  if (!document_) document_ = std::move(parsed);
  return true;
}

void ProductsData::waitForFetch(std::unique_lock<std::mutex>& lock) {
  // The wait releases mutex_, which the worker needs to store its document, so callers must check
  // guarded state again afterwards. It returns at once when no worker is running; a synchronous
  // fetch on another thread does not set fetching_ and is not waited for.
  fetchEnded_.wait(lock, [this] { return !fetching_; });
}

std::vector<std::string> ProductsData::queryForVersion(const std::string& version, const std::string& query) {
  std::vector<std::string> values;
  if (!document_) return values;
  // Rebinds $version on the shared document for each query, which is why mutex_ must be held from
  // here until the values are read.
  document_->setQueryVariable("version", version);
  int count = 0;
  document_->stringValueListForXQuery(std::string(kProductOfVersion) + query, values, &count);
  return values;
}

std::vector<std::string>& ProductsData::versionsLocked(std::unique_lock<std::mutex>& lock) {
  // An empty list does not count as cached, so a call made before a successful fetch does not stop
  // later calls from reading the catalogue.
  if (!versions_.empty()) return versions_;
  waitForFetch(lock);
  // Checked again because the wait gave up the lock and another thread may have filled the list
  // meanwhile.
  if (!versions_.empty() || !document_) return versions_;
  std::vector<std::string> found;
  int count = 0;
  document_->stringValueListForXQuery(std::string(kProductPath) + "/@version", found, &count);
  log(quil::QUIL_LOG_DEBUG, "Product Versions Count is: %d", static_cast<int>(found.size()));
  // Highest version first; versions that compare equal keep their catalogue order.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return StringUtils::CompareNumericalVersionStrings(a, b) > 0;
  });
  versions_ = std::move(found);
  return versions_;
}

std::vector<std::string> ProductsData::getVersions() {
  std::unique_lock lock(mutex_);
  return versionsLocked(lock);
}

std::string ProductsData::latestVersionLocked(std::unique_lock<std::mutex>& lock) {
  // "0.0" means that no version has been chosen yet. If none is available it stays "0.0" and the
  // search runs again on the next call.
  if (latestVersion_ != "0.0") return latestVersion_;
  const std::vector<std::string> versions = versionsLocked(lock);
  for (const std::string& candidate : versions) {
    // The cheap comparison comes first, so the catalogue is queried only for candidates above the
    // current choice. With 24.1 and 23.5 listed, 24.1 is taken and 23.5 fails the comparison; if
    // 24.1 is disabled, 23.5 is taken.
    if (StringUtils::CompareNumericalVersionStrings(latestVersion_, candidate) < 0 &&
        isVersionAvailableLocked(candidate)) {
      latestVersion_ = candidate;
    }
  }
  log(quil::QUIL_LOG_DEBUG, "Latest version for the product is %s", latestVersion_.c_str());
  return latestVersion_;
}

std::string ProductsData::getLatestVersion() {
  std::unique_lock lock(mutex_);
  return latestVersionLocked(lock);
}

bool ProductsData::isVersionAvailableLocked(const std::string& version) {
  if (isVersionDisabledLocked(version)) return false;
  if (context_.getLocale() == "fr_FR") return hasFrenchBuildLocked(version);
  return true;
}

bool ProductsData::isVersionAvailable(const std::string& version) {
  std::lock_guard guard(mutex_);
  return isVersionAvailableLocked(version);
}

bool ProductsData::isVersionDisabledLocked(const std::string& version) {
  // Reads the flag at product level or below the platform elements. Only the first match counts,
  // and a missing entry gives "", which leaves the version enabled.
  const auto entry = [&](bool platformLevel) {
    std::vector<std::string> values =
        queryForVersion(version, std::string(platformLevel ? "/platforms/platform" : "") +
                                     "/custom-data/custom-entry[@key='isVersionDisabled']/value");
    return values.empty() ? std::string() : values.front();
  };
  if (upper(entry(false)) == "TRUE") return true;
  if (upper(entry(true)) == "TRUE") {
    log(quil::QUIL_LOG_DEBUG, "Product Version %s Disabled. So skipping this version.", version.c_str());
    return true;
  }
  return false;
}

bool ProductsData::isVersionDisabled(const std::string& version) {
  std::lock_guard guard(mutex_);
  return isVersionDisabledLocked(version);
}

bool ProductsData::hasFrenchBuildLocked(const std::string& version) {
  if (!document_) return true;
  // A locale named "mul" counts as a French build as well as "fr_FR".
  if (queryForVersion(version, "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or @name='mul']/@name")
          .empty()) {
    log(quil::QUIL_LOG_DEBUG, "French build unavailable for product Version %s : . So skipping this version",
        version.c_str());
    return false;
  }
  return true;
}

bool ProductsData::hasFrenchBuild(const std::string& version) {
  std::lock_guard guard(mutex_);
  return hasFrenchBuildLocked(version);
}

std::string ProductsData::customEntryLocked(const std::string& key, std::string& version, bool platformLevel,
                                            std::unique_lock<std::mutex>& lock) {
  if (!document_) return "";
  // Must come before the query below, because finding the latest version runs queries of its own
  // that rebind $version. Without a document the function has already returned and the caller's
  // version is unchanged.
  if (version.empty()) version = latestVersionLocked(lock);
  document_->setQueryVariable("key", key);
  const std::vector<std::string> values = queryForVersion(
      version, std::string(platformLevel ? "/platforms/platform" : "") + "/custom-data/custom-entry[@key=$key]/value");
  const std::string value = values.empty() ? std::string() : values.front();
  log(quil::QUIL_LOG_DEBUG, "Custom Entry Value For key %s is: %s", key.c_str(), value.c_str());
  return value;
}

std::string ProductsData::getCustomEntryValue(const std::string& key, std::string& version, bool platformLevel) {
  std::unique_lock lock(mutex_);
  return customEntryLocked(key, version, platformLevel, lock);
}

std::string ProductsData::getCompatibilityCheckScript(const std::string& version) {
  std::unique_lock lock(mutex_);
  // customEntryLocked returns "" at once when there is no document, so a running fetch has to be
  // waited for here.
  waitForFetch(lock);
  // customEntryLocked may write the latest version into its argument, so it gets a copy of the
  // const parameter.
  std::string given = version;
  return customEntryLocked("compatibilityCheckScript", given, false, lock);
}

std::string ProductsData::getSystemRequirementURL() {
  std::unique_lock lock(mutex_);
  waitForFetch(lock);
  std::string latest;
  return customEntryLocked("systemRequirementURL", latest, false, lock);
}

bool ProductsData::getOSRanges(const std::string& version, std::vector<std::string>& ranges) {
  std::lock_guard guard(mutex_);
  // Replaces the caller's list even when the result is false, and does not wait for a running
  // fetch.
  ranges = queryForVersion(version, "/platforms/platform/systemCompatibility/operatingSystem/range");
  return document_ != nullptr && !ranges.empty();
}

bool ProductsData::getBundleId(std::string& bundleId) {
  std::unique_lock lock(mutex_);
  if (!document_) return false;
  const std::string latest = latestVersionLocked(lock);
  const std::vector<std::string> values = queryForVersion(latest, "/platforms/platform/languageSet/@bundleId");
  // On failure bundleId keeps the caller's value.
  if (values.empty()) return false;
  bundleId = values.front();
  return true;
}
