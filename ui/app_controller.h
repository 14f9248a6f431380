// The interactive run's application delegate and its windows: AppController (start, termination, the main
// window's close button, the main menu's localisation, the sign-in window), Type3WindowDelegate (the sign-in
// window's close button), the entry into the GTK main loop, the localisation dictionary, and the window operations
// of the interactive view mediator.
//
// Termination asked for by the user (the main window's close button, the menu's "Quit") becomes the page's cancel
// flow until the workflow has reached its terminating state; the workflow then quits through quitApplication,
// termination is allowed and the application context is shut down before the loop ends. The shell reaches the
// view mediator and the workflow only through the AppControllerDelegate it is handed (ui/app_controller_delegate.h).
//
// Thread rules: AppController's operations run on the main thread. The free window operations may be called from
// any thread: each reaches the main thread through ui::RunOnMainThread and waits, except quitApplication, which
// posts the termination without waiting (its caller, the workflow thread, is joined by the shutdown that follows).
// They do nothing while no AppController exists. Ownership: runApplicationMain owns the windows and the
// AppController for the loop's lifetime; an AppController makes itself the running one while it lives. The
// AppControllerDelegate is the caller's.
#pragma once

#include <memory>
#include <string>

#include "ui/app_controller_delegate.h"
#include "ui/native_view.h"
#include "ui/window_host.h"

class ViewMediatorBase;

namespace ui {

class AppController;

// The sign-in window's delegate.
class Type3WindowDelegate {
 public:
  explicit Type3WindowDelegate(AppController& controller) : controller_(controller) {}
  // The user closes the sign-in window: back to the main window with the spinner, and sign-in starts again. The
  // window is not closed (false).
  bool windowShouldClose();

 private:
  AppController& controller_;
};

class AppController {
 public:
  AppController(WindowHost& host, AppControllerDelegate& delegate);
  ~AppController();
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;

  // The loop has started: the mediator makes the page views in the main view and loads "main.html".
  void applicationDidFinishLaunching();
  // True when the application may end now (the workflow is in its terminating state); otherwise the page's cancel
  // flow starts and the application goes on.
  bool applicationShouldTerminate();
  // The application ends: the exit status of the workflow's error code is kept and the context is shut down.
  void applicationWillTerminate();
  // The main window's close button: the page's cancel flow; the window stays (false).
  bool windowShouldClose();
  // Localises the menu's items and their submenus from the dictionary ("Menu" + title; "{0}" is the product name);
  // an item whose text is empty keeps its title.
  void localizeMenu(NativeMenu menu);
  void showTavoType3Window();
  void hideTavoType3Window();
  void showMainView();
  void showTavoView();
  // Asks the application to end, as the menu's "Quit" or quitApplication does: it ends when
  // applicationShouldTerminate allows it.
  void terminate();

  NativeView mainView() { return host_.mainView(); }
  NativeWindow tavoType3Window() { return host_.tavoType3Window(); }
  NativeView tavoType3MainView() { return host_.tavoType3MainView(); }
  WindowHost& windowHost() { return host_; }
  AppControllerDelegate& delegate() { return delegate_; }
  // The run's exit status: the workflow's as it ended (0 before the application ends, or without a workflow).
  int exitStatus() const { return exitStatus_; }

 private:
  WindowHost& host_;
  AppControllerDelegate& delegate_;
  int exitStatus_ = 0;
  std::unique_ptr<Type3WindowDelegate> type3WindowDelegate_;
};

// Runs the interactive run: initialises GTK (without a display: "Cannot open a display." on standard error and
// 1), makes the windows and the delegate, and runs the main loop until the application ends; then the exit status
// of the workflow's error code, as a silent run's (0 after a successful install, non-zero after an error or a
// quit). The delegate is the application behind the shell for the loop's lifetime.
int runApplicationMain(AppControllerDelegate& delegate);

// The delegate's main window (null while there is no delegate).
NativeWindow getMainWindow();

// The localisation dictionary: the bundle resource "Dictionary/<locale>.json", UTF-8 (UTF-16 when a byte-order
// mark says so), as UTF-8 text. When the locale has none, `locale` becomes "en_US" and its dictionary is taken;
// false when that is missing too.
bool loadLocalisationDictionary(std::string& locale, std::string& text);

// The window operations of the interactive view mediator, from any thread.
void showWindow(const std::string& title);
void hideWindow();
void quitApplication();
void bringMainWindowToFront(ViewMediatorBase* mediator = nullptr);
void showMainViewOnMainThread(ViewMediatorBase* mediator = nullptr);
void showTavoViewOnMainThread(ViewMediatorBase* mediator = nullptr);
// The sign-in window of the interactive mediator: its parent view (null without a delegate) and title, each
// waiting; shown or hidden by posting to the main thread without waiting (the caller is often a load callback).
NativeView getTavoType3MainView();
void setTavoType3WindowTitle(const std::string& title);
void showTavoType3Window();
void hideTavoType3Window();
// Whether the main window offers its close button, waiting.
void updateWindowCloseButton(bool enabled);

}  // namespace ui
