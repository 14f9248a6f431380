// Test double of HtmlView: no web view behind it. It keeps what a view would show (created, URL, visible,
// geometry, the creation record, the messages sent to the page) and writes each operation to a journal that the
// views of one test share, so that the order across views shows ("tavo:hide", "main:resize:446x110@0,0").
//
//   QUILUtils::UIUtils::FakeViewJournal journal;
//   QUILUtils::UIUtils::FakeHtmlView view("main", &journal);
//   view.createHtmlView(data);               // "main:create:<initUrl>"
//   EXPECT_EQ(journal.Calls().back(), "main:create:file:///main.html");
//
// Before createHtmlView the operations answer as a real view without a web view does (false, nothing kept) but
// are still written to the journal. Thread rules: any thread (one lock per view and per journal). Ownership:
// the journal is not owned and outlives the views.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ui/html_view.h"

namespace QUILUtils::UIUtils {

class FakeViewJournal {
 public:
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(call);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

class FakeHtmlView : public HtmlView {
 public:
  struct Geometry {
    int width = 0, height = 0, x = 0, y = 0;
    bool operator==(const Geometry&) const = default;
  };
  struct Message {
    std::string name;
    std::string data;
    bool operator==(const Message&) const = default;
  };

  FakeHtmlView(std::string name, FakeViewJournal* journal) : name_(std::move(name)), journal_(journal) {}

  bool createHtmlView(const HtmlViewInitData& data) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      ++creations_;
      init_ = data;
      url_ = data.initUrl;
      visible_ = data.showOnInit;
    }
    record("create:" + data.initUrl);
    return true;
  }
  bool setUrl(const std::string& url) override {
    record("setUrl:" + url);
    std::lock_guard<std::mutex> guard(lock_);
    if (creations_ == 0) return false;
    url_ = url;
    return true;
  }
  bool sendMessageToView(const std::string& name, const std::string& data) override {
    record("message:" + name);
    std::lock_guard<std::mutex> guard(lock_);
    if (creations_ == 0) return false;
    messages_.push_back({name, data});
    return true;
  }
  bool showView() override { return setVisible(true); }
  bool hideView() override { return setVisible(false); }
  bool focusView() override {
    record("focus");
    std::lock_guard<std::mutex> guard(lock_);
    if (creations_ == 0) return false;
    ++focused_;
    return true;
  }
  void ResizeView(int width, int height, int x, int y) override {
    record("resize:" + std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(x) + "," +
           std::to_string(y));
    std::lock_guard<std::mutex> guard(lock_);
    if (creations_ != 0) geometry_ = {width, height, x, y};
  }
  void setAuthProxy(const std::string& user, const std::string&) override { record("proxy:" + user); }
  ui::NativeView getWebView() const override {
    std::lock_guard<std::mutex> guard(lock_);
    return creations_ != 0 ? const_cast<char*>(&webView_) : nullptr;
  }

  const std::string& name() const { return name_; }
  int Creations() const { return locked(creations_); }
  HtmlViewInitData InitData() const { return locked(init_); }
  std::string Url() const { return locked(url_); }
  bool Visible() const { return locked(visible_); }
  int Focused() const { return locked(focused_); }
  Geometry ViewGeometry() const { return locked(geometry_); }
  std::vector<Message> Messages() const { return locked(messages_); }
  void ClearMessages() {
    std::lock_guard<std::mutex> guard(lock_);
    messages_.clear();
  }

 private:
  bool setVisible(bool visible) {
    record(visible ? "show" : "hide");
    std::lock_guard<std::mutex> guard(lock_);
    if (creations_ == 0) return false;
    visible_ = visible;
    return true;
  }
  void record(const std::string& call) {
    if (journal_ != nullptr) journal_->Add(name_ + ":" + call);
  }
  template <typename T>
  T locked(const T& value) const {
    std::lock_guard<std::mutex> guard(lock_);
    return value;
  }

  const std::string name_;
  FakeViewJournal* const journal_;
  mutable std::mutex lock_;
  int creations_ = 0;
  HtmlViewInitData init_;
  std::string url_;
  bool visible_ = false;
  int focused_ = 0;
  Geometry geometry_;
  std::vector<Message> messages_;
  char webView_ = 0;
};

}  // namespace QUILUtils::UIUtils
