// Stand-in of the optional view-testing library "HTMLViewTester" for tests. Its three entry points record each
// call, one line each, in "HTMLViewTester.record":
//   "initialize <argc> <argv joined by blanks>", "register <name> <view|null>", "finalize"
// The record lies beside the library (the folder it was installed in, found through the name of the sealed copy
// the verified loader maps, "/memfd:<path>", or the module's own path), or in the scenario's output folder.
//
// Scenario walker: when "HTMLViewTester.scenario" lies beside the library, the library walks the registered views
// on the main loop. The file holds one instruction a line ('#' starts a comment):
//   output <folder>           where the record and the snapshots go (a folder the installer's user may write)
//   timeout <seconds>         the time each following step may take (default 120)
//   screen <view> <id>        wait until the element <id> is shown in the view named <view> ("main", "tavo", ...)
//   click <view> <id>         wait until the element <id> is shown and enabled in that view, then click it
//   text <view> <id> <text>   wait until the element <id> is shown and its text holds <text>
//   wait <name>               wait until the file <name> is in the output folder (the test's go-ahead)
// A step that is done is recorded as "step <n> <instruction> ok"; one that runs out of time as
// "fail step <n> <instruction>: timed out", and the walk stops there. After the last step "done" is recorded.
// Whatever the steps, every screen a shown view reaches is saved as a PNG "<nn>-<view>-<screen>.png" in the output
// folder and recorded as "snapshot <file>", before a step acts on that view; a screen is the page's shown
// "section.screen" and open dialogs, or the page's path when it has none. A snapshot that is one colour is taken again a few times and then recorded as
// "fail snapshot <file> one colour". Built with VIEW_TESTER_WITHOUT_INITIALIZE it lacks "initializeTester" (and
// walks nothing).
//
// Thread rules: the entry points may be called from any thread; the walk runs on the default main context (the
// GTK main loop). "finalizeTester" stops the walk; the library then stays mapped, so that an answer WebKit still
// delivers after the cancellation finds its code.
#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/libraries/module_file.h"
#include "testsupport/libraries/stand_in_record/record_file.h"
#include "ui/html_view.h"

#define VIEW_TESTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kRecordFile[] = "HTMLViewTester.record";
constexpr char kScenarioFile[] = "HTMLViewTester.scenario";

constexpr guint kTickMilliseconds = 200;
constexpr int kDefaultStepSeconds = 120;
constexpr int kOneColourRetries = 10;
// Scripts run in a world of their own: the page's globals are neither seen nor changed.
constexpr char kScriptWorld[] = "HTMLViewTester";

// The folder the library was installed in ("" when unknown).
void ModuleAnchor() {}
std::string InstalledFolder() { return stand_in::ModuleInstalledFolder(reinterpret_cast<const void*>(&ModuleAnchor)); }

struct Step {
  enum class Kind { kScreen, kClick, kText, kWaitFile } kind = Kind::kScreen;
  std::string view;
  std::string id;
  std::string expected;  // kText: what the element's text holds
  std::string text;
  int seconds = kDefaultStepSeconds;
};

struct ViewEntry {
  std::string name;
  QUILUtils::UIUtils::HtmlView* view = nullptr;
  std::string screen;          // the last screen seen
  std::string saved;           // the last screen whose snapshot was taken
  bool busy = false;           // a script or snapshot of this view is under way
  int oneColourTries = 0;
};

// Everything below is guarded by g_mutex; the walk itself runs on the main loop.
std::mutex g_mutex;
std::string g_outputFolder;  // "" until a scenario named one: the record goes beside the library
std::vector<Step> g_steps;
size_t g_nextStep = 0;
gint64 g_stepStarted = 0;
bool g_walking = false;
bool g_stepBusy = false;
bool g_finished = false;  // finalizeTester ran: nothing starts again
bool g_stepTurn = false;
int g_snapshotCount = 0;
std::vector<ViewEntry> g_views;
guint g_tick = 0;
GCancellable* g_cancellable = nullptr;

// Opens a new file for writing without following a link at its place.
int OpenForWriting(const std::string& path, int extraFlags) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
}

void RecordLocked(const std::string& line) {
  const std::string folder = g_outputFolder.empty() ? InstalledFolder() : g_outputFolder;
  stand_in_record::AppendToRecord(folder + "/" + kRecordFile, line + "\n", 0644);
}

void Record(const std::string& line) {
  std::lock_guard guard(g_mutex);
  RecordLocked(line);
}

// A JavaScript string literal of the text (ids and names of the scenario, so plain characters only matter).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// Letters, digits, '-' and '_' of the text, for a file name.
std::string FileNamePart(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += plain ? c : '_';
  }
  return out.empty() ? "page" : out;
}

[[maybe_unused]] void LoadScenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  int seconds = kDefaultStepSeconds;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') continue;
    if (verb == "output") {
      std::string folder;
      std::getline(words >> std::ws, folder);
      g_outputFolder = folder;
    } else if (verb == "timeout") {
      words >> seconds;
    } else if (verb == "wait") {
      Step step;
      step.kind = Step::Kind::kWaitFile;
      words >> step.id;
      step.text = verb + " " + step.id;
      step.seconds = seconds;
      g_steps.push_back(step);
    } else if (verb == "screen" || verb == "click" || verb == "text") {
      Step step;
      step.kind = verb == "screen" ? Step::Kind::kScreen : verb == "click" ? Step::Kind::kClick : Step::Kind::kText;
      words >> step.view >> step.id;
      step.text = verb + " " + step.view + " " + step.id;
      if (step.kind == Step::Kind::kText) {
        std::getline(words >> std::ws, step.expected);
        step.text += " " + step.expected;
      }
      step.seconds = seconds;
      g_steps.push_back(step);
    }
  }
  g_walking = true;
}

WebKitWebView* WebViewOf(const ViewEntry& entry) {
  if (entry.view == nullptr) return nullptr;
  return WEBKIT_WEB_VIEW(entry.view->getWebView());
}

bool Shown(WebKitWebView* webView) {
  return webView != nullptr && gtk_widget_get_mapped(GTK_WIDGET(webView)) &&
         gtk_widget_get_allocated_width(GTK_WIDGET(webView)) > 1 &&
         gtk_widget_get_allocated_height(GTK_WIDGET(webView)) > 1;
}

ViewEntry* FindView(const std::string& name) {
  for (ViewEntry& entry : g_views) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// --- Scripts ---

constexpr char kScreenScript[] =
    "(function(){var s=[];document.querySelectorAll('section.screen').forEach(function(e){"
    "if(!e.hidden&&e.getClientRects().length)s.push(e.id);});"
    "document.querySelectorAll('dialog[open]').forEach(function(e){s.push(e.id);});"
    "return s.length?s.join('+'):location.pathname;})()";

// A screen step answers "ok " and the screen it saw, a click "ok" once its click is set to come, both "wait"
// before. The click comes after the answer has been sent, so the step is recorded before the installer acts on
// the click: a click that ends the run (a quit) would otherwise end it before its answer came.
std::string StepScript(const Step& step) {
  std::string script = "(function(){var e=document.getElementById(" + Quoted(step.id) +
                       ");if(!e||!e.getClientRects().length)return 'wait';";
  if (step.kind == Step::Kind::kClick) {
    return script + "if(e.disabled)return 'wait';setTimeout(function(){e.click();},0);return 'ok';})()";
  }
  if (step.kind == Step::Kind::kText) {
    return script + "return e.textContent.indexOf(" + Quoted(step.expected) + ")<0?'wait':'ok';})()";
  }
  return script + "return 'ok '+" + kScreenScript + ";})()";
}

struct ScriptCall {
  std::string viewName;
  bool forStep = false;
};

void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data);
void OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data);

void RunScriptLocked(ViewEntry& entry, WebKitWebView* webView, const std::string& script, bool forStep) {
  entry.busy = true;
  if (forStep) g_stepBusy = true;
  auto* call = new ScriptCall{entry.name, forStep};
  webkit_web_view_evaluate_javascript(webView, script.c_str(), -1, kScriptWorld, nullptr, g_cancellable,
                                      &OnScriptDone, call);
}

void TakeSnapshotLocked(ViewEntry& entry, WebKitWebView* webView) {
  entry.busy = true;
  webkit_web_view_get_snapshot(webView, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, g_cancellable,
                               &OnSnapshotDone, new std::string(entry.name));
}

void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string answer;
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      answer = text != nullptr ? text : "";
      g_free(text);
    }
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);

  std::lock_guard guard(g_mutex);
  if (g_finished) return;
  ViewEntry* entry = FindView(call->viewName);
  if (entry == nullptr) return;
  entry->busy = false;
  if (call->forStep) {
    g_stepBusy = false;
    if (g_nextStep >= g_steps.size()) return;
    // A screen counts once its snapshot was taken.
    const bool done = g_steps[g_nextStep].kind == Step::Kind::kScreen ? answer == "ok " + entry->saved
                                                                      : answer == "ok";
    if (done) {
      RecordLocked("step " + std::to_string(g_nextStep + 1) + " " + g_steps[g_nextStep].text + " ok");
      ++g_nextStep;
      g_stepStarted = g_get_monotonic_time();
      if (g_nextStep == g_steps.size()) RecordLocked("done");
    }
    return;
  }
  if (answer.empty() || answer == entry->screen) return;
  // A new screen: saved once it shows more than one colour.
  WebKitWebView* webView = WebViewOf(*entry);
  if (!Shown(webView)) return;
  entry->screen = answer;
  entry->oneColourTries = 0;
  TakeSnapshotLocked(*entry, webView);
}

// True when every pixel of the image holds the same value.
bool OneColour(cairo_surface_t* surface) {
  cairo_surface_t* image = surface;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  if (data == nullptr || width <= 0 || height <= 0) return true;
  const auto pixel = [&](int x, int y) {
    uint32_t value;
    memcpy(&value, data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, sizeof value);
    return value;
  };
  const uint32_t first = pixel(0, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (pixel(x, y) != first) return false;
    }
  }
  return true;
}

cairo_status_t WriteToFd(void* closure, const unsigned char* data, unsigned int length) {
  const int fd = *static_cast<int*>(closure);
  while (length > 0) {
    const ssize_t written = write(fd, data, length);
    if (written <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += written;
    length -= static_cast<unsigned int>(written);
  }
  return CAIRO_STATUS_SUCCESS;
}

// Writes the PNG as a new file (an existing one is replaced only when it is a plain file of ours).
bool WritePng(cairo_surface_t* surface, const std::string& path) {
  unlink(path.c_str());
  const int fd = OpenForWriting(path, O_EXCL | O_TRUNC);
  if (fd < 0) return false;
  int descriptor = fd;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, &WriteToFd, &descriptor);
  close(fd);
  return status == CAIRO_STATUS_SUCCESS;
}

void OnSnapshotDone(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::string> viewName(static_cast<std::string*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) g_error_free(error);

  std::lock_guard guard(g_mutex);
  ViewEntry* entry = g_finished ? nullptr : FindView(*viewName);
  if (entry == nullptr) {
    if (surface != nullptr) cairo_surface_destroy(surface);
    return;
  }
  entry->busy = false;
  if (surface == nullptr) {
    entry->screen.clear();  // try again at the next tick
    return;
  }
  const bool oneColour = OneColour(surface);
  if (oneColour && entry->oneColourTries++ < kOneColourRetries) {
    // Perhaps not painted yet: the next tick looks again.
    entry->screen.clear();
    cairo_surface_destroy(surface);
    return;
  }
  char number[16];
  snprintf(number, sizeof number, "%02d", ++g_snapshotCount);
  const std::string file = std::string(number) + "-" + FileNamePart(entry->name) + "-" + FileNamePart(entry->screen) +
                           ".png";
  const std::string folder = g_outputFolder.empty() ? InstalledFolder() : g_outputFolder;
  if (!WritePng(surface, folder + "/" + file)) {
    RecordLocked("fail snapshot " + file + " not written");
  } else if (oneColour) {
    RecordLocked("fail snapshot " + file + " one colour");
  } else {
    RecordLocked("snapshot " + file);
  }
  entry->saved = entry->screen;
  cairo_surface_destroy(surface);
}

// Runs the step under way once its view is shown, not busy and its screen was saved (every screen is saved
// before a step leaves it); fails it once its time is up.
void runStepLocked() {
  const Step& step = g_steps[g_nextStep];
  if (g_get_monotonic_time() - g_stepStarted > static_cast<gint64>(step.seconds) * G_USEC_PER_SEC) {
    RecordLocked("fail step " + std::to_string(g_nextStep + 1) + " " + step.text + ": timed out");
    g_walking = false;
    return;
  }
  if (step.kind == Step::Kind::kWaitFile) {
    struct stat status {};
    if (lstat((g_outputFolder + "/" + step.id).c_str(), &status) == 0) {
      RecordLocked("step " + std::to_string(g_nextStep + 1) + " " + step.text + " ok");
      ++g_nextStep;
      g_stepStarted = g_get_monotonic_time();
      if (g_nextStep == g_steps.size()) RecordLocked("done");
    }
    return;
  }
  ViewEntry* entry = FindView(step.view);
  if (entry == nullptr || entry->busy || entry->screen.empty() || entry->saved != entry->screen) return;
  WebKitWebView* webView = WebViewOf(*entry);
  if (Shown(webView)) RunScriptLocked(*entry, webView, StepScript(step), true);
}

gboolean Tick(gpointer) {
  std::lock_guard guard(g_mutex);
  if (g_finished) return G_SOURCE_REMOVE;
  // Ticks take turns: the step under way, then the screens of every shown view.
  g_stepTurn = !g_stepTurn;
  if (g_stepTurn) {
    if (g_walking && g_nextStep < g_steps.size() && !g_stepBusy) runStepLocked();
    return G_SOURCE_CONTINUE;
  }
  // The screens of every shown view.
  for (ViewEntry& entry : g_views) {
    if (entry.busy) continue;
    WebKitWebView* webView = WebViewOf(entry);
    if (!Shown(webView)) {
      entry.screen.clear();
      continue;
    }
    RunScriptLocked(entry, webView, kScreenScript, false);
  }
  return G_SOURCE_CONTINUE;
}

gboolean StartTick(gpointer) {
  std::lock_guard guard(g_mutex);
  if (g_tick == 0 && g_cancellable != nullptr && !g_finished) {
    g_stepStarted = g_get_monotonic_time();
    g_tick = g_timeout_add(kTickMilliseconds, &Tick, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

#ifndef VIEW_TESTER_WITHOUT_INITIALIZE
VIEW_TESTER_EXPORT void initializeTester(int argc, char** argv) {
  {
    std::lock_guard guard(g_mutex);
    LoadScenario(InstalledFolder() + "/" + kScenarioFile);
    if (g_walking) {
      g_cancellable = g_cancellable_new();
      // The walk's answers may arrive after the installer closed the library: it stays mapped.
      const std::string name = stand_in::ModuleMappedName(reinterpret_cast<const void*>(&ModuleAnchor));
      if (!name.empty()) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }
  std::string line = "initialize " + std::to_string(argc);
  for (int i = 0; i < argc && argv != nullptr; ++i) line += std::string(" ") + (argv[i] != nullptr ? argv[i] : "");
  Record(line);
}
#endif

VIEW_TESTER_EXPORT void registerHTMLView(const char* name, void* view) {
  Record(std::string("register ") + (name != nullptr ? name : "") + (view != nullptr ? " view" : " null"));
  if (name == nullptr || view == nullptr) return;
  std::lock_guard guard(g_mutex);
  if (!g_walking && g_cancellable == nullptr) return;
  if (ViewEntry* entry = FindView(name)) {
    entry->view = static_cast<QUILUtils::UIUtils::HtmlView*>(view);
    entry->screen.clear();
  } else {
    ViewEntry added;
    added.name = name;
    added.view = static_cast<QUILUtils::UIUtils::HtmlView*>(view);
    g_views.push_back(added);
  }
  g_idle_add(&StartTick, nullptr);
}

VIEW_TESTER_EXPORT void finalizeTester() {
  {
    std::lock_guard guard(g_mutex);
    if (g_cancellable != nullptr) {
      g_finished = true;
      g_cancellable_cancel(g_cancellable);
      if (g_tick != 0) g_source_remove(g_tick);
      g_tick = 0;
      g_views.clear();
      g_walking = false;
    }
  }
  Record("finalize");
}
