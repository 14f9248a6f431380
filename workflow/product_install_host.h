// ProductInstallHost: the applet host as the workflow drives the product installation: the applet-host workflow
// on the product install thread, the user's cancel and retry, the feature and product data, the end of the core
// library, the desktop service's deployment refresh, and the host's own progress steps. The applet host's message
// manager (`LMIMMessageManager`) implements it and reports product progress back through the workflow's product
// progress callback.
//
// Thread rules: startLMIMWorkflow runs on the product install thread, fetchProductsData also on the catalogue
// worker thread, the others on the workflow thread; implementations guard their state. Ownership: the application
// context owns the host.
#pragma once

#include "workflow/product_progress_record.h"

class ProductInstallHost {
 public:
  virtual ~ProductInstallHost() = default;

  // Runs the applet-host workflow (core library, products data, apps panel): 1 when the core library could not be
  // started, else 0; later failures arrive as progress records.
  virtual int startLMIMWorkflow() = 0;
  // "cancel" marks the host cancelled before the apps panel runs (1); once it runs, the request goes to the apps
  // panel and its result is returned.
  virtual int handleCancel(const ProductActionRequest& request) = 0;
  // Downloads the feature flags and evaluates them (the pre-launch flag, the self-update version).
  virtual void fetchFeaturesData() = 0;
  // Downloads the product catalogue and caches it.
  virtual void fetchProductsData() = 0;
  // Unloads the apps panel and finalises the core library; 0.
  virtual int finalizeCore() = 0;
  // Asks the desktop service, asynchronously, to refresh its deployments.
  virtual void sendRefreshDeploymentCommand() = 0;
  // A progress record with this percent and every other field empty, to the product progress callback.
  virtual void reportProgress(float percent) = 0;
};
