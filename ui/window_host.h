// The installer's two windows and its main menu: the main window (446 x 680, not resizable), whose parent view
// `mainView` holds the page views, and the separate sign-in window with its own parent view `tavoType3MainView`.
// Parent views are GtkFixed containers handed out as ui::NativeView, windows as ui::NativeWindow (a GtkWindow*),
// the main menu as ui::NativeMenu (a GtkMenuShell*); GTK stays out of this header.
//
// Both windows show the application bundle's icon (ui/internal/bundle_icon.h), when it has one, and the page's
// white where no view has painted yet (not the theme's grey: a mapped window waits for its page's first frame).
//
// Closing a window with its close button never closes it: the window's close handler runs instead (the delegate
// turns it into the page's cancel flow or back to the main window). The main menu is the application's menu; the
// window shows no menu bar of its own (the pages fill the window), but the menu is kept and localised.
//
// Thread rules: every operation may be called from any thread; each is carried out on the main thread through
// ui::RunOnMainThread, waiting for it, except quit, which is posted without waiting. GtkWindowHost is made and
// destroyed on the main thread after GTK is initialised. Ownership: the host owns its windows and menu; the
// views and windows it hands out live as long as the host.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/native_view.h"

namespace ui {

using NativeWindow = void*;  // a GtkWindow*
using NativeMenu = void*;    // a GtkMenuShell*

class WindowHost {
 public:
  // The main window's fixed size; the page views are laid out for it.
  static constexpr int kMainWindowWidth = 446;
  static constexpr int kMainWindowHeight = 680;

  virtual ~WindowHost() = default;

  virtual NativeView mainView() = 0;
  virtual NativeView tavoType3MainView() = 0;
  virtual NativeWindow mainWindow() = 0;
  virtual NativeWindow tavoType3Window() = 0;
  virtual NativeMenu mainMenu() = 0;

  // Makes the main window key and brings it to the front (showing it when hidden).
  virtual void showMainWindow() = 0;
  // Takes the main window off the screen.
  virtual void hideMainWindow() = 0;
  virtual void setMainWindowTitle(const std::string& title) = 0;
  virtual void setTavoType3WindowTitle(const std::string& title) = 0;
  // Activates the application and brings the main window to the front.
  virtual void bringMainWindowToFront() = 0;
  // Hides the main window, then shows the sign-in window in front.
  virtual void showTavoType3Window() = 0;
  // Hides the sign-in window, then shows the main window in front.
  virtual void hideTavoType3Window() = 0;
  // Whether the main window offers its close button.
  virtual void UpdateWindowCloseButton(bool enabled) = 0;
  // Ends the main loop (posted; the caller does not wait).
  virtual void quit() = 0;

  // What runs when the user asks to close a window or picks "Quit" in the main menu; each on the main thread.
  struct Handlers {
    std::function<void()> mainWindowClose;
    std::function<void()> tavoType3WindowClose;
    std::function<void()> quitChosen;
  };
  virtual void setHandlers(Handlers handlers) = 0;
};

class GtkWindowHost : public WindowHost {
 public:
  // The main menu's items by title (their localisation keys are "Menu" + title).
  static constexpr char kApplicationMenuTitle[] = "Installer";
  static constexpr char kQuitItemTitle[] = "Quit";

  GtkWindowHost();
  ~GtkWindowHost() override;
  GtkWindowHost(const GtkWindowHost&) = delete;
  GtkWindowHost& operator=(const GtkWindowHost&) = delete;

  NativeView mainView() override;
  NativeView tavoType3MainView() override;
  NativeWindow mainWindow() override;
  NativeWindow tavoType3Window() override;
  NativeMenu mainMenu() override;
  void showMainWindow() override;
  void hideMainWindow() override;
  void setMainWindowTitle(const std::string& title) override;
  void setTavoType3WindowTitle(const std::string& title) override;
  void bringMainWindowToFront() override;
  void showTavoType3Window() override;
  void hideTavoType3Window() override;
  void UpdateWindowCloseButton(bool enabled) override;
  void quit() override;
  void setHandlers(Handlers handlers) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
