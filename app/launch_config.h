// LaunchConfig: what the installer was told about the product it installs and the services it talks to. A flat
// table of string keys filled at start-up from four sources (the bundle's configuration XML, the JSON embedded in
// the installer's disk image, the signed configuration's properties, the --environment option, each overriding
// the one before), read through typed getters; the service addresses per environment; the experiment flags; the
// product-information file handed to launched applications (writeConfigXml).
//
// Unsigned launch data (the embedded JSON) may not point the installer at other servers: its service URLs are
// kept only when they are https, or http to a loopback host.
//
// Thread rules: every operation may be called from any thread. Getters share one reader-writer lock and return
// copies; writers, and getOrCreateContextGuid (which tests and creates at once), hold it exclusively. Nothing is
// called outside this object while the lock is held: what the context tells (locale, options, logger) is copied
// first and log lines are written after the lock is released, so a context or logger that reads the launch
// configuration back never waits on it. Ownership: the context (application context or a test's) is not owned
// and must outlive the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/service_hosts.h"

class ApplicationContextInterface;

class LaunchConfig {
 public:
  LaunchConfig() = default;
  LaunchConfig(const LaunchConfig&) = delete;
  LaunchConfig& operator=(const LaunchConfig&) = delete;

  // The context whose locale, options and logger this configuration uses (null: none, nothing logged).
  void setContext(ApplicationContextInterface* context);
  // The service host table; without one the bundle's table is read on first use.
  void setServiceHosts(ServiceHostTable table);

  // Loading, in start-up order.
  bool loadFromConfigXml(const std::string& xml);
  bool parseEmbeddedJson(const std::string& json);
  void setValue(const std::string& key, const std::string& value);
  void setEnvironment(const std::string& value);

  // Plain keys: the stored text, or "" when absent.
  std::string getCampaignId() const;
  std::string getVariationId() const;
  std::string getEnvironment() const;  // upper-cased
  std::string getManifestUrl() const;
  std::string getSapCode() const;  // upper-cased
  std::string getVersion() const;
  std::string getProductName() const;
  std::string getProductNameForAnalytics() const;
  std::string getLocale() const;
  int64_t getProductSize() const;  // leading decimal digits; 0 when absent or not a number
  std::string getContextID() const;
  std::string getActionList() const;
  std::string getComponent() const;
  std::string getVisitorGuid() const;
  std::string getContextParams() const;
  std::string getUserGuid() const;
  std::string getMid() const;
  std::string getAid() const;
  std::string getVintrelVersion() const;
  std::string getMamUuid() const;
  std::string getSecondarySapCode() const;
  std::string getLirraCohort() const;
  std::string getLirraUrl() const;
  std::string getBrowser() const;
  std::string getContextParamsString() const;

  bool isShowSurvey() const;
  bool isShowPII() const;
  bool isShowCarousel() const;
  bool isIconInProgressBar() const;
  bool isStageEnvironment() const;
  bool isSuiteAppSapCode() const;
  bool isTestFlagSet(const std::string& flag, bool enUSOnly) const;

  // The context GUID, created and stored on first use; generated is "true" when this process created it or was
  // told it was created elsewhere, else "false".
  std::string getOrCreateContextGuid(std::string& generated);
  void setContextGuid(const std::string& guid, const std::string& generated);

  // Service addresses ("" when the host table has no address for the environment).
  std::string getServiceBaseUrl(bool cdn) const;
  std::string getPackageServiceUrl() const;
  std::string getFeatureServiceUrl() const;
  std::string getProductServiceUrl(bool cdn) const;
  std::string getContextServiceUrl() const;
  std::string getStaticCdnBaseUrl() const;
  std::string getWebSiteBaseUrl() const;
  std::string getSmsServiceUrl() const;
  std::string getPersonalizationContentUrl() const;
  std::string getAudienceDataServiceBaseUrl() const;
  std::string getWebAnalyticsServiceBaseUrl() const;
  // The audience-matching service's host; "" (not logged as a fault) where none is known.
  std::string getAudienceMatchBaseUrl() const;
  std::string getZephPageUrl(const std::string& productCode, const std::string& locale) const;

  // Writes the product-information file for a launched application; true when it was written.
  bool writeConfigXml(const std::string& path, bool includeActionList);

  // The context's logger (null without one).
  quil::AbstractLogger* logger() const;

  // Tests: the whole table.
  std::map<std::string, std::string> valuesForTesting() const;

 private:
  enum class Environment { kProduction, kStage, kQE, kLocal };
  // What the experiment flags read of the context, copied before the lock is taken.
  struct ContextView {
    std::string locale;
    std::optional<std::string> testOption;
  };

  std::string value(const char* key) const;           // caller holds the lock
  std::optional<std::string> find(const char* key) const;  // caller holds the lock
  Environment environment() const;                    // caller holds the lock
  ContextView contextView() const;                    // caller does not hold the lock
  // The service host table (read from the bundle on first use) and one address of the configured environment;
  // the caller does not hold the lock.
  std::shared_ptr<const ServiceHostTable> hostTable(quil::AbstractLogger* log) const;
  // A missing address is logged unless `logMissing` is false.
  std::string host(ServiceHost which, bool logMissing = true) const;
  std::string builtOnBase(const char* overrideKey, bool cdn, const std::string& path) const;
  bool isTestFlagSetLocked(const std::string& flag, bool enUSOnly, const ContextView& view) const;  // holds it

  mutable std::shared_mutex lock_;
  std::map<std::string, std::string> values;
  std::vector<std::string> campaignIds;
  std::vector<std::string> variationIds;
  bool contextGuidGenerated = false;

  std::atomic<ApplicationContextInterface*> context_{nullptr};

  mutable std::mutex hostsLock_;                                // guards hosts_
  mutable std::shared_ptr<const ServiceHostTable> hosts_;  // read from the bundle on first use
};
