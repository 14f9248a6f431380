/*
 * Runs the interactive GTK application from start-up to exit status. runApplicationMain builds the
 * window host and the AppController, lets the main loop trigger applicationDidFinishLaunching, and
 * reads the exit status once the loop ends. Window handlers call into the controller, which passes
 * page and workflow requests to its delegate. The free functions find the controller through
 * g_running on the main thread and do nothing when it is null.
 */
#include "ui/app_controller.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "foundation/bundle_resource.h"
#include "foundation/file_utils.h"
#include "foundation/quil_logger.h"
#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "ui/main_thread.h"

namespace ui {
namespace {

constexpr char kTag[] = "AppController";
constexpr char kNoDisplay[] = "Cannot open a display.\n";
constexpr char kCancelMessage[] = "cancelButtonClicked";
constexpr char kMenuKeyPrefix[] = "Menu";
constexpr char kProductNamePlaceholder[] = "{0}";
constexpr char kMainPage[] = "main.html";
constexpr char kDictionaryFolder[] = "Dictionary/";
constexpr char kFallbackLocale[] = "en_US";
constexpr char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// The delegate of the running interactive run; made and destroyed on the main thread.
std::atomic<AppController*> g_running{nullptr};

// Walks the menu recursively and looks up each text under a key made from the item's current
// label. A label "Quit" gives the key "MenuQuit"; a text "Quit {0}" with the product name "Foo"
// becomes "Quit Foo". A null label gives the bare key "Menu".
void LocalizeShell(GtkMenuShell* shell, const std::function<std::string(const std::string&)>& localize,
                   const std::string& productName) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* entry = children; entry != nullptr; entry = entry->next) {
    GtkWidget* widget = GTK_WIDGET(entry->data);
    if (!GTK_IS_MENU_ITEM(widget) || GTK_IS_SEPARATOR_MENU_ITEM(widget)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(widget);
    const char* title = gtk_menu_item_get_label(item);
    std::string text = localize(kMenuKeyPrefix + std::string(title != nullptr ? title : ""));
    StringUtils::Replace(text, kProductNamePlaceholder, productName);
    GtkWidget* submenu = gtk_menu_item_get_submenu(item);
    if (!text.empty()) {
      gtk_menu_item_set_label(item, text.c_str());
      // A submenu shows no title of its own here; it carries the text as its accessible name.
      if (submenu != nullptr) atk_object_set_name(gtk_widget_get_accessible(submenu), text.c_str());
    }
    // This stands outside the empty-text check, so entries below an untranslated item are still
    // localised.
    if (submenu != nullptr && GTK_IS_MENU_SHELL(submenu)) LocalizeShell(GTK_MENU_SHELL(submenu), localize, productName);
  }
  g_list_free(children);
}

std::string MainPageUrl() {
  QUILUtils::BundleResource page(kMainPage);
  const std::string path = page.path();
  if (path.empty()) return "";
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string url = uri != nullptr ? uri : "";
  g_free(uri);
  return url;
}

// Runs `work` with the running delegate on the main thread, waiting for it.
void WithRunningController(const std::function<void(AppController&)>& work) {
  // Capturing by reference relies on the waiting call: `work` and the caller's locals must live
  // until the lambda has run. g_running is read on the main thread, where the controller is made
  // and destroyed.
  RunOnMainThread(
      [&work] {
        if (AppController* controller = g_running.load()) work(*controller);
      },
      true);
}

}  // namespace

bool Type3WindowDelegate::windowShouldClose() {
  controller_.hideTavoType3Window();
  showMainViewOnMainThread();
  controller_.delegate().showSpinnerScreen();
  controller_.delegate().restartSignIn();
  return false;
}

AppController::AppController(WindowHost& host, AppControllerDelegate& delegate) : host_(host), delegate_(delegate) {
  // The handlers are, in order, main window close, sign-in window close and quit. The second
  // checks type3WindowDelegate_ because that object does not exist until
  // applicationDidFinishLaunching has run.
  host_.setHandlers({[this] { windowShouldClose(); },
                     [this] {
                       if (type3WindowDelegate_) type3WindowDelegate_->windowShouldClose();
                     },
                     [this] { terminate(); }});
  g_running.store(this);
}

AppController::~AppController() {
  AppController* self = this;
  g_running.compare_exchange_strong(self, nullptr);
  // The handlers capture `this`, so they are replaced with empty ones before the controller is
  // gone; the host must therefore outlive it.
  host_.setHandlers({});
}

void AppController::applicationDidFinishLaunching() {
  type3WindowDelegate_ = std::make_unique<Type3WindowDelegate>(*this);
  if (!delegate_.hasPages()) {
    quil::TaggedLog(kTag, delegate_.logger())(quil::QUIL_LOG_ERROR, "No view mediator: the pages cannot be shown.");
    return;
  }
  delegate_.initViews(host_.mainView(), MainPageUrl());
}

bool AppController::applicationShouldTerminate() {
  if (delegate_.workflowTerminating()) return true;
  // The same path as the page's cancel button: the quit confirmation.
  delegate_.onMessageFromView(kCancelMessage, "");
  return false;
}

void AppController::applicationWillTerminate() {
  // Read before the shutdown destroys the workflow.
  exitStatus_ = delegate_.workflowExitStatus();
  delegate_.shutdown();
}

bool AppController::windowShouldClose() {
  delegate_.onMessageFromView(kCancelMessage, "");
  return false;
}

void AppController::localizeMenu(NativeMenu menu) {
  if (menu == nullptr || !delegate_.hasPages()) return;
  LocalizeShell(
      GTK_MENU_SHELL(menu), [this](const std::string& key) { return delegate_.getLocalizedString(key); },
      delegate_.productName());
}

void AppController::showTavoType3Window() { host_.showTavoType3Window(); }

void AppController::hideTavoType3Window() { host_.hideTavoType3Window(); }

void AppController::showMainView() { delegate_.showMainView(); }

void AppController::showTavoView() { delegate_.showTavoView(); }

void AppController::terminate() {
  // While the workflow is not yet terminating, this check has sent the cancel message and the loop
  // keeps running.
  if (!applicationShouldTerminate()) return;
  applicationWillTerminate();
  // Quitting comes last, since runApplicationMain reads the exit status as soon as gtk_main
  // returns.
  host_.quit();
}

int runApplicationMain(AppControllerDelegate& delegate) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fputs(kNoDisplay, stderr);
    return 1;
  }
  MarkMainThread();
  int exitStatus = 0;
  {
    // The inner block destroys the controller before the host, the reverse of their declaration,
    // and both before the final drain below.
    GtkWindowHost host;
    AppController controller(host, delegate);
    // Queued before the loop starts, so launching happens inside gtk_main. G_SOURCE_REMOVE makes
    // it run once.
    g_idle_add(
        [](gpointer data) -> gboolean {
          static_cast<AppController*>(data)->applicationDidFinishLaunching();
          return G_SOURCE_REMOVE;
        },
        &controller);
    gtk_main();
    exitStatus = controller.exitStatus();
    // Whatever still waits for the loop is released; the windows go with the delegate.
    EndMainThreadDispatch();
  }
  // Handles events still pending after the controller and host are destroyed, without blocking,
  // until none is ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return exitStatus;
}

NativeView getTavoType3MainView() {
  NativeView view = nullptr;
  WithRunningController([&view](AppController& controller) { view = controller.tavoType3MainView(); });
  return view;
}

void setTavoType3WindowTitle(const std::string& title) {
  WithRunningController([&title](AppController& controller) { controller.windowHost().setTavoType3WindowTitle(title); });
}

void showTavoType3Window() {
  // Posted without waiting, so the lambda captures nothing and looks up the controller when it
  // runs; a request handled after the controller is gone does nothing.
  RunOnMainThread(
      [] {
        if (AppController* controller = g_running.load()) controller->showTavoType3Window();
      },
      false);
}

void hideTavoType3Window() {
  RunOnMainThread(
      [] {
        if (AppController* controller = g_running.load()) controller->hideTavoType3Window();
      },
      false);
}

void updateWindowCloseButton(bool enabled) {
  WithRunningController([enabled](AppController& controller) { controller.windowHost().UpdateWindowCloseButton(enabled); });
}

NativeWindow getMainWindow() {
  NativeWindow window = nullptr;
  WithRunningController([&window](AppController& controller) { window = controller.windowHost().mainWindow(); });
  return window;
}

bool loadLocalisationDictionary(std::string& locale, std::string& text) {
  auto dictionaryPath = [](const std::string& code) {
    QUILUtils::BundleResource dictionary(kDictionaryFolder + code + ".json");
    return dictionary.path();
  };
  std::string path = dictionaryPath(locale);
  if (path.empty() || !QUILUtils::FileUtils::PathExists(path)) {
    // The caller's locale is changed before the fallback is checked, so it reads "en_US" even when
    // the function then returns false.
    locale = kFallbackLocale;
    path = dictionaryPath(locale);
    if (path.empty() || !QUILUtils::FileUtils::PathExists(path)) return false;
  }
  std::string content;
  // A dictionary that exists but cannot be read ends in false, with no second try at the fallback,
  // and `text` is left as it was.
  if (!QUILUtils::FileUtils::LoadContentOfFileAtPath(path, content, nullptr)) return false;
  // rfind from position 0 is a prefix test. The array holds three mark bytes and a terminating
  // zero, so sizeof gives 4 and three bytes are erased.
  if (content.rfind(kUtf8ByteOrderMark, 0) == 0) content.erase(0, sizeof(kUtf8ByteOrderMark) - 1);
  text = std::move(content);
  return true;
}

void showWindow(const std::string& title) {
  WithRunningController([&title](AppController& controller) {
    WindowHost& host = controller.windowHost();
    // Title and menu are set first, so they are in place when the window appears.
    host.setMainWindowTitle(title);
    controller.localizeMenu(host.mainMenu());
    host.showMainWindow();
  });
}

void hideWindow() {
  WithRunningController([](AppController& controller) { controller.windowHost().hideMainWindow(); });
}

void quitApplication() {
  RunOnMainThread(
      [] {
        if (AppController* controller = g_running.load()) controller->terminate();
      },
      false);
}

void bringMainWindowToFront(ViewMediatorBase*) {
  WithRunningController([](AppController& controller) { controller.windowHost().bringMainWindowToFront(); });
}

void showMainViewOnMainThread(ViewMediatorBase*) {
  WithRunningController([](AppController& controller) { controller.showMainView(); });
}

void showTavoViewOnMainThread(ViewMediatorBase*) {
  WithRunningController([](AppController& controller) { controller.showTavoView(); });
}

}  // namespace ui
