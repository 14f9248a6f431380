// What the interactive mediator's tests share: the mediators' environment (view_mediator_test_support.h) with an
// interactive mediator in it, made of test doubles: web views that record what they are asked in one journal, a
// progress control that keeps its values, a clock the test sets, the delegate over a recording window host, and
// the main thread being the test's (dispatches run inline).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mediator/tests/view_mediator_test_support.h"
#include "mediator/view_mediator_ui.h"
#include "ui/app_controller.h"
#include "ui/fakes/app_controller_delegate_fake.h"
#include "ui/fakes/html_view_fake.h"
#include "ui/fakes/os_bar_progress_control_fake.h"
#include "ui/fakes/window_host_fake.h"
#include "ui/main_thread.h"

namespace mediator_test {

using QUILUtils::UIUtils::FakeHtmlView;
using QUILUtils::UIUtils::FakeOSBarProgressControl;
using QUILUtils::UIUtils::FakeViewJournal;

// A clock the test moves; seconds since the epoch.
struct TestClock {
  std::atomic<int64_t> seconds{1700000000};
  void Advance(int64_t by) { seconds += by; }
};

class InteractiveMediator {
 public:
  struct Options {
    std::vector<std::string> arguments = {"Install"};
    bool asyncInstallSupported = false;
  };

  explicit InteractiveMediator(MediatorEnvironment& env) : InteractiveMediator(env, Options()) {}
  InteractiveMediator(MediatorEnvironment& env, Options options) : env_(env), arguments_(options.arguments) {
    ui::ResetMainThreadDispatchForTesting();
    ui::MarkMainThread();
    controller_ = std::make_unique<ui::AppController>(host_, shell_);
    ViewMediatorUI::Parts parts;
    parts.makeView = [this](const std::string& name) {
      auto view = std::make_unique<FakeHtmlView>(name, &journal_);
      views_[name] = view.get();
      return view;
    };
    parts.makeDockProgress = [this] {
      auto dock = std::make_unique<FakeOSBarProgressControl>();
      dock_ = dock.get();
      return dock;
    };
    parts.clock = [this] { return clock_.seconds.load(); };
    const bool async = options.asyncInstallSupported;
    parts.asyncInstallSupported = [async] { return async; };
    for (std::string& argument : arguments_) argv_.push_back(argument.data());
    mediator_ = std::make_unique<ViewMediatorUI>(env_.mediatorContext(), static_cast<int>(argv_.size()), argv_.data(),
                                                 std::move(parts));
    env_.UseMediator(mediator_.get());
  }
  ~InteractiveMediator() {
    env_.UseMediator(nullptr);
    mediator_.reset();
    controller_.reset();
    ui::ResetMainThreadDispatchForTesting();
  }
  InteractiveMediator(const InteractiveMediator&) = delete;
  InteractiveMediator& operator=(const InteractiveMediator&) = delete;

  // The views made as the delegate makes them at start-up.
  void InitViews(const std::string& url = "file:///bundle/Contents/Resources/main.html") {
    mediator_->initViews(host_.mainView(), url);
    journal_.Clear();
    host_.ClearCalls();
  }

  ViewMediatorUI& mediator() { return *mediator_; }
  FakeHtmlView& view(const std::string& name) { return *views_.at(name); }
  FakeHtmlView& mainView() { return view("main"); }
  FakeHtmlView& tavoView() { return view("tavo"); }
  FakeHtmlView& type3View() { return view("tavoType3"); }
  FakeOSBarProgressControl& dock() { return *dock_; }
  FakeViewJournal& journal() { return journal_; }
  ui::FakeWindowHost& host() { return host_; }
  TestClock& clock() { return clock_; }
  // The page messages the main view was given, in order.
  std::vector<Message> PageMessages() {
    std::vector<Message> messages;
    for (const auto& message : mainView().Messages()) messages.push_back({message.name, message.data});
    return messages;
  }
  std::vector<std::string> PageMessageNames() {
    std::vector<std::string> names;
    for (const auto& message : mainView().Messages()) names.push_back(message.name);
    return names;
  }
  void ClearRecords() {
    journal_.Clear();
    host_.ClearCalls();
    mainView().ClearMessages();
    env_.ClearRecords();
  }

 private:
  MediatorEnvironment& env_;
  ui::FakeWindowHost host_;
  // The application behind the shell: it has no part in what the mediator's tests look at.
  ui::FakeAppControllerDelegate shell_;
  std::unique_ptr<ui::AppController> controller_;
  FakeViewJournal journal_;
  std::map<std::string, FakeHtmlView*> views_;
  FakeOSBarProgressControl* dock_ = nullptr;
  TestClock clock_;
  std::vector<std::string> arguments_;
  std::vector<char*> argv_;
  std::unique_ptr<ViewMediatorUI> mediator_;
};

}  // namespace mediator_test
