// InteractiveRunDelegate: the application behind the interactive run's shell (ui::AppControllerDelegate): the
// application context's interactive view mediator, its workflow and its shutdown. Each call reads the context as
// it is then; once the context is gone nothing is shown or sent and the workflow counts as ended.
//
// Thread rules: the main thread, as the shell calls. Ownership: none; the context owns what it reaches.
#pragma once

#include <string>

#include "ui/app_controller_delegate.h"

class InteractiveRunDelegate : public ui::AppControllerDelegate {
 public:
  quil::AbstractLogger* logger() override;
  bool hasPages() override;
  void initViews(ui::NativeView parentView, const std::string& url) override;
  void onMessageFromView(const std::string& name, const std::string& data) override;
  std::string getLocalizedString(const std::string& key) override;
  std::string productName() override;
  void showSpinnerScreen() override;
  void showMainView() override;
  void showTavoView() override;
  bool workflowTerminating() override;
  void restartSignIn() override;
  int workflowExitStatus() override;
  void shutdown() override;
};
