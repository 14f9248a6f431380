// AsyncProductInstallManager: the installs that do not go through the product installer library. The desktop
// application's own auto installs report through the apps panel (an auto-install status that lists the components
// that count, and a deployment event per component step); their progress folds into one managed-component value
// that takes a share of the overall bar. An installer payload's extra products ("products.xml" in the payload's
// products folder) are installed one after the other by the setup program of the Desktop Common folder.
//
//   AsyncProductInstallManager installs(context);
//   installs.setProductsFolder(esdRoot + "/products");
//   view.updateMLMInstallWeightage("", 100 - 10 * installs.loadDriverXmlPaths());
//   bool allInstalled = installs.installAsyncProducts();
//
// Overall value: the whole-percent sum of the contributors divided by their number, never lower than before; it
// is complete when every contributor is at 100, or at once when the status lists none and the launch data gives
// no product size. Payload entries that are absolute or climb out with ".." are refused, and the setup runs only
// from a Desktop Common folder that is root's all the way when this process is root.
//
// Thread rules: the event handlers run on the applet host's threads, the payload operations on the workflow
// thread; every member from any thread (one lock, never held while calling out). Ownership: the application context
// owns it; the context outlives it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tagged_log.h"
#include "workflow/workflow_context.h"

class AsyncProductInstallManager {
 public:
  explicit AsyncProductInstallManager(WorkflowContext& context);
  AsyncProductInstallManager(const AsyncProductInstallManager&) = delete;
  AsyncProductInstallManager& operator=(const AsyncProductInstallManager&) = delete;

  // Start-up: the payload's products folder, when it exists.
  void setProductsFolder(const std::string& folder);

  // The apps panel's "any.mlmc.app.AutoInstallAppsStatus" and "any.mlmc.app.ProductDeploymentEvent" (XML texts).
  void onAutoInstallAppsStatus(const std::string& xml);
  void onProductDeploymentEvent(const std::string& xml);
  bool hasProgressContributor(const std::string& productCode) const;

  // True when the product installs asynchronously (see the source for the rule).
  bool isAsyncInstallSupported() const;
  // Reads the driver paths of "products.xml"; their number, 0 on any failure.
  int loadDriverXmlPaths();
  // Installs the payload's products in order (reading the list first when no step read it yet); true when every
  // entry was installed (also for none). The entries that were not installed go to `failedEntries` when given.
  bool installAsyncProducts(std::vector<std::string>* failedEntries = nullptr);

  // One contributor's progress (a value that does not increase is ignored), and the overall value.
  void updateComponentProgress(const std::string& productCode, int progress);
  void setOverallProgress(float progress);

  // The values the status set, for the page's bar.
  float overallProgress() const;
  float managedComponentShare() const;
  float productProgressBase() const;

 private:
  // The contributors' whole-percent sum over their number, and whether all are finished; under lock_.
  float averageLocked(bool& complete) const;
  bool completeLocked() const;
  static constexpr char kTag[] = "AsyncProductInstallManager";
  const quil::TaggedLog log{kTag, [this] { return context_.applicationContext().getLogger(); }};

  WorkflowContext& context_;
  mutable std::mutex lock_;
  std::string productsFolder_;                       // guarded by lock_
  std::vector<std::string> driverXmlPaths_;          // guarded by lock_
  bool driverListRead_ = false;                      // guarded by lock_
  std::map<std::string, int> progressContributors_;  // guarded by lock_
  float overallProgress_ = 0.0f;                     // guarded by lock_
  float managedComponentShare_ = 0.0f;               // guarded by lock_
  float productProgressBase_ = 0.0f;                 // guarded by lock_
  bool noContributorsOrSize_ = false;                // guarded by lock_: the status listed none, no product size
};
