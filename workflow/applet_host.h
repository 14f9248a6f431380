// AppletHost: the applet host's message manager (`LMIMMessageManager`) as the workflow drives it: the product
// installation (ProductInstallHost: the applet-host workflow, the feature and product data, the apps panel's
// commands, the end of the core library) and the few values of the apps panel that the asynchronous installs set.
// The applet host implements it and reports product progress back through WorkflowManager's product progress
// callback. A recording fake in workflow/fakes/.
//
// Thread rules: startLMIMWorkflow runs on the product install thread, the others on the workflow thread or the
// applet host's own threads; implementations guard their state. Ownership: the application context owns the host.
#pragma once

#include <string>

#include "workflow/product_install_host.h"

class AppletHost : public ProductInstallHost {
 public:
  ~AppletHost() override = default;

  // The apps panel's product key (product code and version joined with "_").
  virtual void setAppsPanelProductKey(const std::string& key) = 0;
  // The apps panel's header-bar flag.
  virtual void setAppsPanelHeaderBarFlag(bool set) = 0;
};
