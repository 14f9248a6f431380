// What the applet host reads of the application context and calls of the install workflow, as one interface the
// application core implements: the stored proxy credentials, the run's temporary extraction folder, the launch
// configuration, the signed-in user (access token, person GUID, profile JSON, device id), the install helper's
// pipe name, the desktop service's pre-launch flag, the asynchronous product installs' three calls, the desktop
// service's pre-launch, the message gateway's version report and the workflow's product progress callback. A fake
// in applet_host/fakes/.
//
// Thread rules: called on the workflow's install thread, on the workflow thread and on the threads the core
// library delivers the apps panel's messages on, at once; implementations guard their state and return copies.
// Ownership: the context outlives the applet host; the launch configuration stays the context's.
#pragma once

#include <string>

#include "workflow/product_progress_record.h"

class LaunchConfig;

class AppletHostContext {
 public:
  virtual ~AppletHostContext() = default;

  // The credentials the user gave for the network proxy ("" when none were given).
  virtual std::string getProxyUserName() = 0;
  virtual std::string getProxyPassword() = 0;
  // The run's temporary extraction folder, made on first use ("" when it cannot be made).
  virtual std::string getTempExtractionPath() = 0;
  virtual LaunchConfig& getLaunchConfig() = 0;

  // The signed-in user's access token ("" when not signed in) and person GUID ("" when unknown).
  virtual std::string getAccessToken() = 0;
  virtual std::string getPersonGuid() = 0;
  // The sign-in client's profile JSON as last accepted ("" before sign-in) and its device id.
  virtual std::string getProfileJson() = 0;
  virtual std::string getDeviceId() = 0;
  // The pipe name handed to the install helper.
  virtual std::string getHelperBridgeName() = 0;

  // The desktop service's pre-launch flag: set at start for the product code "QRPK", overwritten by the feature
  // flags.
  virtual bool getDesktopServicePreLaunchFlag() = 0;
  virtual void setDesktopServicePreLaunchFlag(bool set) = 0;

  // The message gateway: stores the desktop application's version and sends it to the other process.
  virtual void sendDesktopAppVersion(const std::string& version) = 0;
  // The workflow's product progress callback; called from the install thread and the core's threads at once.
  virtual void updateProductProgressCallbackProc(const ProductProgressRecord& record) = 0;

  // The asynchronous product installs: the panel's auto-install status and a product deployment event (XML texts
  // as the panel sent them), and whether a product (by its code) contributes to the overall progress.
  virtual void onAutoInstallAppsStatus(const std::string& payload) = 0;
  virtual void onProductDeploymentEvent(const std::string& payload) = 0;
  virtual bool hasProgressContributor(const std::string& productCode) = 0;

  // Launches the desktop service once when the pre-launch flag is set; true at once otherwise.
  virtual bool preLaunchDesktopService() = 0;
};
