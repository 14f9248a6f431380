// ProductsData: the product catalogue of the product being installed, fetched once from the catalogue service
// (on a worker thread or on the caller's), kept as an XML document and asked for versions, the newest version
// that may be offered, a version's custom entries, compatibility script and operating-system ranges, the
// system-requirements page and the application's bundle identifier.
//
// A fetch counts only when the request succeeds with a 2xx status and the body parses; otherwise the document
// stays empty and the next getProductsData fetches again. Without a catalogue the queries answer "", [], "0.0"
// or false, and hasFrenchBuild answers true.
//
// Thread rules: every member may be called from any thread. One mutex guards the document, the version list and
// the latest version; queries that need the catalogue (getVersions while its list is empty,
// getCompatibilityCheckScript, getSystemRequirementURL) first wait until a running fetch has ended. The worker is
// joined by the next asynchronous start or by the destructor. Ownership: the context is not owned and outlives
// the object.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/application_context_interface.h"
#include "app/product_catalogue_queries.h"
#include "foundation/http_connector.h"
#include "foundation/native_thread.h"
#include "foundation/os_utils.h"
#include "foundation/tagged_log.h"
namespace QUILUtils {
class XMLParser;
}

class ProductsData : public ProductCatalogueQueries {
 public:
  struct Limits {
    int requestTimeoutSeconds = 60;
    QUILUtils::HTTPConnector::Limits connector;  // tests shorten the time-out unit
  };

  explicit ProductsData(ApplicationContextInterface& context);
  ProductsData(ApplicationContextInterface& context, Limits limits);
  ~ProductsData() override;
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;

  // Starts (asynchronous) or performs the fetch; true at once when a catalogue is already held. Asynchronous:
  // true when the worker was started.
  bool getProductsData(const std::string& sapCode, bool asynchronous);
  std::string buildProductsUrl(const std::string& sapCode) const;
  std::string buildProductsUrl(const std::string& sapCode, QUILUtils::OSUtils::OSArchitecture architecture) const;

  std::vector<std::string> getVersions() override;
  std::string getLatestVersion();
  bool isVersionAvailable(const std::string& version) override;
  bool isVersionDisabled(const std::string& version);
  bool hasFrenchBuild(const std::string& version);
  // An empty version is replaced (for the caller too) by the latest version.
  std::string getCustomEntryValue(const std::string& key, std::string& version, bool platformLevel);
  std::string getCompatibilityCheckScript(const std::string& version) override;
  std::string getSystemRequirementURL() override;
  bool getOSRanges(const std::string& version, std::vector<std::string>& ranges) override;
  bool getBundleId(std::string& bundleId);

 private:
  static void fetchThreadProc(void* self);
  bool fetch();
  void waitForFetch(std::unique_lock<std::mutex>& lock);

  // Callers hold mutex_.
  std::vector<std::string>& versionsLocked(std::unique_lock<std::mutex>& lock);
  std::string latestVersionLocked(std::unique_lock<std::mutex>& lock);
  bool isVersionAvailableLocked(const std::string& version);
  bool isVersionDisabledLocked(const std::string& version);
  bool hasFrenchBuildLocked(const std::string& version);
  std::string customEntryLocked(const std::string& key, std::string& version, bool platformLevel,
                                std::unique_lock<std::mutex>& lock);
  std::vector<std::string> queryForVersion(const std::string& version, const std::string& query);

  static constexpr char kTag[] = "ProductsData";
  // A line's text is kept to 2047 bytes.
  static constexpr size_t kLogTextLimit = 2048;
  const quil::TaggedLog log{kTag, [this] { return context_.getLogger(); }, kLogTextLimit};

  ApplicationContextInterface& context_;
  const Limits limits_;

  std::mutex mutex_;
  std::condition_variable fetchEnded_;
  std::string sapCode_;                         // guarded by mutex_
  std::vector<std::string> versions_;           // guarded by mutex_
  std::string latestVersion_ = "0.0";           // guarded by mutex_
  std::unique_ptr<QUILUtils::XMLParser> document_;  // guarded by mutex_; null until a catalogue parsed
  bool fetching_ = false;                       // guarded by mutex_: the worker is running

  std::mutex threadMutex_;  // serialises starting and joining the worker
  QUILUtils::NativeThread fetchThread_;
  bool threadToJoin_ = false;  // guarded by threadMutex_
};
