// A stand-in for the view mediators around the installer's page: main.html from the built bundle's resources in a
// real web view, "initialize" answered to "documentReady" at once as the interactive mediator does, native
// messages played in the mediators' data forms, the page's messages and log lines recorded, and snapshots saved
// as PNG under the build's test-artifacts folder.
#pragma once

#include <glib.h>
#include <json/json.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/application_log_hook.h"
#include "mediator/json_message_data.h"
#include "ui/bridge_origins.h"
#include "ui/fakes/web_test_support.h"
#include "ui/html_view.h"

namespace pagetest {

inline std::string PagesDir() { return std::filesystem::path(INSTALLER_PAGES_DIR).lexically_normal().string(); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string DictionaryText(const std::string& locale) {
  return ReadFile(PagesDir() + "/Dictionary/" + locale + ".json");
}

// The page's log lines (JSObject.logWarn and the others), as the log hook receives them.
struct PageLogLine {
  int level;
  std::string text;
};
inline std::vector<PageLogLine>& PageLog() {
  static std::vector<PageLogLine> lines;
  return lines;
}
inline int CapturePageLog(int level, const char*, const char*, const char*, const char*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  PageLog().push_back({level, text});
  return 0;
}
inline size_t PageLogCount(const std::string& part) {
  size_t count = 0;
  for (const PageLogLine& line : PageLog()) count += line.text.find(part) != std::string::npos ? 1 : 0;
  return count;
}

// The values of "initialize"; the page under test is the product "Photo Studio".
struct InitializeValues {
  std::string applicationName = "Photo Studio";
  std::string autoDeleteAfterInstall = "true";
  std::string contentURL;
  std::string environment = "PRODUCTION";
  std::string iconInProgressBar = "true";
  std::string isHighDpi = "false";
  std::string isTestWorkflow = "false";
  std::string locale = "en_US";
  std::string platform = "mac";
};

// "initialize" as the interactive mediator writes it (its message record): text members in key order, escaped as
// JSON strings, then the whole dictionary raw under "localizationStringMap".
inline std::string InitializeData(const InitializeValues& values) {
  JsonMessageData record;
  record.addStringValue("applicationName", values.applicationName);
  record.addStringValue("autoDeleteAfterInstall", values.autoDeleteAfterInstall);
  record.addStringValue("contentURL", values.contentURL);
  record.addStringValue("environment", values.environment);
  record.addStringValue("iconInProgressBar", values.iconInProgressBar);
  record.addStringValue("isHighDpi", values.isHighDpi);
  record.addStringValue("isTestWorkflow", values.isTestWorkflow);
  record.addStringValue("locale", values.locale);
  record.addStringValue("platform", values.platform);
  record.addRawValue("localizationStringMap", DictionaryText(values.locale));
  return record.toString();
}

// A flat JSON object as the mediators' JSON writer leaves it: compact, keys sorted, a line feed at the end.
inline std::string FastJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value) + "\n";
}

// One snapshot's pixels.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;

  bool Varied() const {
    for (uint32_t pixel : pixels) {
      if (pixel != pixels.front()) return true;
    }
    return false;
  }
  // Pixels that differ from `other` (every pixel when the sizes differ).
  size_t DifferingPixels(const Picture& other) const {
    if (width != other.width || height != other.height) return pixels.size();
    size_t count = 0;
    for (size_t i = 0; i < pixels.size(); ++i) count += pixels[i] != other.pixels[i] ? 1 : 0;
    return count;
  }
};

class PageHarness {
 public:
  explicit PageHarness(uitest::TestWindow& window) : window_(window) {
    ui::BridgeOrigins origins;
    origins.AdmitFolder(PagesDir());
    ui::SetBridgeOriginsForTesting(origins);
  }
  ~PageHarness() { ui::SetBridgeOriginsForTesting(std::nullopt); }
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  // Loads main.html, answers its "documentReady" with "initialize" and waits until the page has taken it.
  bool Load(const InitializeValues& values = InitializeValues()) {
    initializeData_ = InitializeData(values);
    QUILUtils::UIUtils::HtmlViewInitData data;
    data.parentViewPtr = window_.parent();
    data.callbackContext = this;
    data.messageCallbackFnPtr = &PageHarness::OnMessage;
    data.initUrl = MainPageUrl();
    const size_t readyBefore = readyCount_;
    if (!view_.createHtmlView(data)) return false;
    view_.ResizeView(uitest::TestWindow::kWidth, uitest::TestWindow::kHeight, 0, 0);
    return WaitUntilInitialised(readyBefore);
  }
  // The same page loaded again in the same view.
  bool Reload() {
    const size_t readyBefore = readyCount_;
    return view_.setUrl(MainPageUrl()) && WaitUntilInitialised(readyBefore);
  }

  static std::string MainPageUrl() {
    gchar* uri = g_filename_to_uri((PagesDir() + "/main.html").c_str(), nullptr, nullptr);
    std::string url = uri != nullptr ? uri : "";
    g_free(uri);
    return url;
  }

  void Send(const std::string& name, const std::string& data) { view_.sendMessageToView(name, data); }
  std::string Eval(const std::string& script) { return uitest::Evaluate(view_.getWebView(), script); }
  // Clicks the element; false when the page has none.
  bool Click(const std::string& selector) {
    return Eval("(function(){var e=document.querySelector(" + Quote(selector) +
                ");if(!e)return 'missing';e.click();return 'clicked';})()") == "clicked";
  }
  // A key pressed on the element (synthetic: a focused button is not clicked by it, as a real Enter would).
  void PressKey(const std::string& key, const std::string& selector) {
    Eval("document.querySelector(" + Quote(selector) +
         ").dispatchEvent(new KeyboardEvent('keydown',{key:" + Quote(key) + ",bubbles:true,cancelable:true}))");
  }

  std::string VisibleScreens() {
    return Eval(
        "Array.from(document.querySelectorAll('.screen')).filter(function(s){return !s.hidden;})"
        ".map(function(s){return s.id;}).join(',')");
  }
  std::string OpenDialogs() {
    return Eval(
        "Array.from(document.querySelectorAll('dialog')).filter(function(d){return d.open;})"
        ".map(function(d){return d.id;}).join(',')");
  }

  // Page messages after "documentReady", in order.
  const std::vector<std::pair<std::string, std::string>>& Messages() const { return messages_; }
  void ClearMessages() { messages_.clear(); }
  bool WaitForMessage(const std::string& name) {
    return uitest::RunUntil([&] {
      for (const auto& message : messages_) {
        if (message.first == name) return true;
      }
      return false;
    });
  }
  // Lets every message the page has posted so far arrive: a script round trip follows them on the same channel.
  void Settle() { Eval("0"); }

  size_t ReadyCount() const { return readyCount_; }
  QUILUtils::UIUtils::HtmlView& view() { return view_; }

  // Freezes the page's animations, saves what the view shows as <artifacts>/<name>.png and returns its pixels.
  Picture Snapshot(const std::string& name) {
    Eval("document.getAnimations().forEach(function(a){a.pause();a.currentTime=0;})");
    struct Pending {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } pending;
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view_.getWebView()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer out) {
          auto* waiting = static_cast<Pending*>(out);
          waiting->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          waiting->done = true;
        },
        &pending);
    uitest::RunUntil([&] { return pending.done; });
    Picture picture;
    if (pending.surface == nullptr) return picture;
    g_mkdir_with_parents(TEST_ARTIFACTS_DIR, 0755);
    cairo_surface_write_to_png(pending.surface, (std::string(TEST_ARTIFACTS_DIR) + "/" + name + ".png").c_str());
    cairo_surface_flush(pending.surface);
    picture.width = cairo_image_surface_get_width(pending.surface);
    picture.height = cairo_image_surface_get_height(pending.surface);
    const int stride = cairo_image_surface_get_stride(pending.surface);
    const unsigned char* data = cairo_image_surface_get_data(pending.surface);
    for (int y = 0; data != nullptr && y < picture.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
    }
    cairo_surface_destroy(pending.surface);
    return picture;
  }

  static std::string Quote(const std::string& text) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, Json::Value(text));
  }

 private:
  bool WaitUntilInitialised(size_t readyBefore) {
    if (!uitest::RunUntil([&] { return readyCount_ > readyBefore; })) return false;
    // "initialize" went out from the callback; a script sent now runs after it.
    return Eval("document.body.classList.contains('uninitialised')?'no':'yes'") == "yes";
  }

  static bool OnMessage(const std::string& name, const std::string& data, void* self) {
    auto* harness = static_cast<PageHarness*>(self);
    if (name == "documentReady") {
      ++harness->readyCount_;
      harness->view_.sendMessageToView("initialize", harness->initializeData_);
      return true;
    }
    harness->messages_.emplace_back(name, data);
    return true;
  }

  uitest::TestWindow& window_;
  QUILUtils::UIUtils::HtmlView view_;
  std::string initializeData_;
  size_t readyCount_ = 0;
  std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace pagetest
