// What the web-view tests share: GTK on the test's display, waiting on the main loop for an event (bounded),
// a window with the installer's 446 x 680 GtkFixed parent, the load and message callbacks recorded in order, and
// snapshots saved as PNG under the build's test-artifacts folder.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ui/html_view.h"
#include "ui/main_thread.h"

namespace uitest {

// Bounds of the waits (a wait ends at its event; the bound only ends a test that would otherwise hang). A loaded
// machine took over 30 s to start a web view's first load, so the bound is well past that.
struct WaitLimits {
  std::chrono::milliseconds event{120000};
};

// GTK on the display of the test run; false without one. Settings the dialogs store stay in memory: a test run
// has no session bus for the desktop's settings store.
inline bool StartGtk() {
  static const bool started = [] {
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  ui::MarkMainThread();
  return started;
}

// Runs the main loop until `done` holds or the bound passes; the result of `done`.
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = WaitLimits().event) {
  bool expired = false;
  const guint timer = g_timeout_add(static_cast<guint>(bound.count()),
                                    [](gpointer flag) -> gboolean {
                                      *static_cast<bool*>(flag) = true;
                                      return G_SOURCE_REMOVE;
                                    },
                                    &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Runs what is ready now, without waiting.
inline void Drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A toplevel window holding a 446 x 680 GtkFixed, the shape of the installer's main window.
class TestWindow {
 public:
  explicit TestWindow(bool show = true) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    fixed_ = gtk_fixed_new();
    gtk_widget_set_size_request(fixed_, kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window_), fixed_);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    if (show) Show();
  }
  ~TestWindow() { gtk_widget_destroy(window_); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  void Show() {
    gtk_widget_show_all(window_);
    RunUntil([this] { return gtk_widget_get_allocated_height(fixed_) == kHeight; });
  }
  GtkWidget* window() const { return window_; }
  ui::NativeView parent() const { return fixed_; }

  static constexpr int kWidth = 446;
  static constexpr int kHeight = 680;

 private:
  GtkWidget* window_;
  GtkWidget* fixed_;
};

// What the callbacks of one view received, in order.
struct Event {
  enum Kind { kMessage, kComplete, kError, kWarning } kind;
  int type = 0;
  std::string first;   // message name, or the (page) URL
  std::string second;  // message data, or the resource URL
  int code = 0;
};

class Recorder {
 public:
  // The creation record with every callback pointing here.
  QUILUtils::UIUtils::HtmlViewInitData Record(ui::NativeView parent, bool withMessages = true) {
    QUILUtils::UIUtils::HtmlViewInitData data;
    data.parentViewPtr = parent;
    data.callbackContext = this;
    if (withMessages) data.messageCallbackFnPtr = &Recorder::OnMessage;
    data.loadCompleteCallbackFnPtr = &Recorder::OnComplete;
    data.loadErrorCallbackFnPtr = &Recorder::OnError;
    data.loadWarningCallbackFnPtr = &Recorder::OnWarning;
    return data;
  }

  std::vector<Event> events;

  size_t Count(Event::Kind kind) const {
    size_t count = 0;
    for (const Event& event : events) count += event.kind == kind ? 1 : 0;
    return count;
  }
  const Event* Find(Event::Kind kind, const std::string& first = std::string()) const {
    for (const Event& event : events) {
      if (event.kind == kind && (first.empty() || event.first == first)) return &event;
    }
    return nullptr;
  }
  bool WaitFor(Event::Kind kind, const std::string& first = std::string()) {
    return RunUntil([&] { return Find(kind, first) != nullptr; });
  }
  std::vector<Event> Of(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& event : events) {
      if (event.kind == kind) out.push_back(event);
    }
    return out;
  }

 private:
  static bool OnMessage(const std::string& name, const std::string& data, void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::kMessage, 0, name, data, 0});
    return true;
  }
  static bool OnComplete(const std::string& url, void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::kComplete, 0, url, "", 0});
    return true;
  }
  static bool OnError(int type, const std::string& url, int code, void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::kError, type, url, "", code});
    return true;
  }
  static bool OnWarning(int type, const std::string& pageUrl, const std::string& resourceUrl, int code,
                        void* self) {
    static_cast<Recorder*>(self)->events.push_back({Event::kWarning, type, pageUrl, resourceUrl, code});
    return true;
  }
};

// A key pressed and released on `window` as the display would deliver it: GTK hands it to the window's focused
// widget, and to nothing when the window has none. Lower-case letters, digits and keys such as GDK_KEY_Return.
inline void PressKey(GtkWidget* window, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}
inline void TypeText(GtkWidget* window, const std::string& text) {
  for (const char ch : text) PressKey(window, gdk_unicode_to_keyval(static_cast<guint32>(ch)));
}

// The text of a script's result in the view's main frame ("" for undefined or an exception).
inline std::string Evaluate(ui::NativeView view, const std::string& script) {
  struct Pending {
    bool done = false;
    std::string text;
  } pending;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Pending*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) {
          if (!jsc_value_is_undefined(value)) {
            gchar* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
          }
          g_object_unref(value);
        }
        out->done = true;
      },
      &pending);
  RunUntil([&] { return pending.done; });
  return pending.text;
}

// What one web view shows (its own drawing, not the screen's, so that other windows on the display do not
// matter); null when it could not be taken. The caller destroys the surface.
inline cairo_surface_t* ViewSnapshot(ui::NativeView view) {
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } pending;
  webkit_web_view_get_snapshot(
      WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Pending*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &pending);
  RunUntil([&] { return pending.done; });
  return pending.surface;
}

// Saves what the view shows as <artifacts>/<name>.png; true when the picture holds more than one colour.
inline bool SnapshotShowsAPage(ui::NativeView view, const std::string& name) {
  cairo_surface_t* surface = ViewSnapshot(view);
  if (surface == nullptr) return false;
  g_mkdir_with_parents(TEST_ARTIFACTS_DIR, 0755);
  cairo_surface_write_to_png(surface, (std::string(TEST_ARTIFACTS_DIR) + "/" + name + ".png").c_str());
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  bool varied = false;
  if (pixels != nullptr && width > 0 && height > 0) {
    const uint32_t first = *reinterpret_cast<const uint32_t*>(pixels);
    for (int y = 0; y < height && !varied; ++y) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(pixels + y * stride);
      for (int x = 0; x < width && !varied; ++x) varied = row[x] != first;
    }
  }
  cairo_surface_destroy(surface);
  return varied;
}

}  // namespace uitest
