// Test double of WindowHost: records every window operation in order ("showTavoType3Window", "title:<text>",
// "type3Title:<text>", "closeButton:0", "quit"), hands out distinct placeholder views and windows (no GTK behind
// them; null menu), and lets the test play the user closing a window or choosing "Quit".
//
//   ui::FakeWindowHost host;
//   host.CloseMainWindow();            // runs the delegate's handler
//   EXPECT_EQ(host.Calls().back(), "showMainWindow");
//
// Thread rules: any thread (one lock); handlers run on the caller's thread. Ownership: plain values.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ui/window_host.h"

namespace ui {

class FakeWindowHost : public WindowHost {
 public:
  NativeView mainView() override { return &mainView_; }
  NativeView tavoType3MainView() override { return &tavoType3MainView_; }
  NativeWindow mainWindow() override { return &mainWindow_; }
  NativeWindow tavoType3Window() override { return &tavoType3Window_; }
  NativeMenu mainMenu() override { return nullptr; }

  void showMainWindow() override { record("showMainWindow"); }
  void hideMainWindow() override { record("hideMainWindow"); }
  void setMainWindowTitle(const std::string& title) override { record("title:" + title); }
  void setTavoType3WindowTitle(const std::string& title) override { record("type3Title:" + title); }
  void bringMainWindowToFront() override { record("bringMainWindowToFront"); }
  void showTavoType3Window() override { record("showTavoType3Window"); }
  void hideTavoType3Window() override { record("hideTavoType3Window"); }
  void UpdateWindowCloseButton(bool enabled) override { record(enabled ? "closeButton:1" : "closeButton:0"); }
  void quit() override { record("quit"); }
  void setHandlers(Handlers handlers) override {
    std::lock_guard<std::mutex> guard(lock_);
    handlers_ = std::move(handlers);
  }

  // The user's actions.
  void CloseMainWindow() { run(&Handlers::mainWindowClose); }
  void CloseTavoType3Window() { run(&Handlers::tavoType3WindowClose); }
  void ChooseQuit() { run(&Handlers::quitChosen); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }

 private:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  void run(std::function<void()> Handlers::*which) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> guard(lock_);
      handler = handlers_.*which;
    }
    if (handler) handler();
  }

  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  Handlers handlers_;
  char mainView_ = 0, tavoType3MainView_ = 0, mainWindow_ = 0, tavoType3Window_ = 0;
};

}  // namespace ui
