// AppControllerDelegate: what the interactive run's shell asks of the application behind it: the page views of the
// interactive view mediator, the page messages the shell itself sends (the cancel flow), the localised texts, the
// workflow's state and exit status, and the application's end. The process entry implements it over the
// application context and hands it to runApplicationMain; the shell holds no other way up.
//
// Thread rules: every call comes from the main thread. Ownership: the shell does not own the delegate; it outlives
// the main loop. Once the application has shut down every call is harmless (nothing is shown or sent; the
// workflow counts as ended).
#pragma once

#include <string>

#include "ui/native_view.h"

namespace quil {
class AbstractLogger;
}

namespace ui {

class AppControllerDelegate {
 public:
  virtual ~AppControllerDelegate() = default;

  // The application's logger (null when there is none).
  virtual quil::AbstractLogger* logger() = 0;
  // Whether there is an interactive view mediator to show pages; without one the shell cannot show any.
  virtual bool hasPages() = 0;
  // The mediator makes the page views in `parentView` and loads `url`.
  virtual void initViews(NativeView parentView, const std::string& url) = 0;
  // A page message on the page's behalf (the cancel flow: "cancelButtonClicked").
  virtual void onMessageFromView(const std::string& name, const std::string& data) = 0;
  // The mediator's localised text for `key` ("" when it has none).
  virtual std::string getLocalizedString(const std::string& key) = 0;
  // The product name of the launch configuration, for the menu's "{0}".
  virtual std::string productName() = 0;
  virtual void showSpinnerScreen() = 0;
  virtual void showMainView() = 0;
  virtual void showTavoView() = 0;
  // True once the workflow has reached its terminating state, or the application has ended.
  virtual bool workflowTerminating() = 0;
  // The workflow starts sign-in again.
  virtual void restartSignIn() = 0;
  // The process exit status of the workflow's error code as it stands now (0 without a workflow).
  virtual int workflowExitStatus() = 0;
  // The application ends: the application context is shut down.
  virtual void shutdown() = 0;
};

}  // namespace ui
