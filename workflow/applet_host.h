// AppletHost: the applet host's message manager (`LMIMMessageManager`) as the workflow drives it: the applet-host
// workflow that installs the product, the feature and product data, the apps panel's commands, the end of the
// core library, and the few values of the apps panel that the asynchronous installs set. The applet host
// implements it and reports product progress back through WorkflowManager's product progress callback. A
// recording fake in workflow/fakes/.
//
// Thread rules: startLMIMWorkflow runs on the product install thread, the others on the workflow thread or the
// applet host's own threads; implementations guard their state. Ownership: the application context owns the host.
#pragma once

#include <string>

#include "workflow/product_progress_record.h"

class AppletHost {
 public:
  virtual ~AppletHost() = default;

  // Runs the applet-host workflow (core library, products data, apps panel); 0 on success.
  virtual int startLMIMWorkflow() = 0;
  // Downloads the features JSON; its evaluation reports the desktop application's version to the other process.
  virtual void fetchFeaturesData() = 0;
  // Downloads the products XML.
  virtual void fetchProductsData() = 0;
  virtual void sendRefreshDeploymentCommand() = 0;
  // Unloads the apps panel and finalises the core library; its status.
  virtual int finalizeCore() = 0;
  // "cancel" marks the host cancelled outside the apps-panel state, else the command goes to the apps panel.
  virtual int handleCancel(const ProductActionRequest& request) = 0;
  // A progress record with this percent and every other field empty, to the product progress callback.
  virtual void reportProgress(float percent) = 0;

  // The apps panel's product key (product code and version joined with "_").
  virtual void setAppsPanelProductKey(const std::string& key) = 0;
  // The apps panel's header-bar flag.
  virtual void setAppsPanelHeaderBarFlag(bool set) = 0;
};
