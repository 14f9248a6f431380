/*
 * Owns the installer's two top-level windows, the fixed container in each that serves as parent
 * view, and a separate menu bar. Signals from GTK go to static callbacks that receive the Impl
 * pointer and call whichever handler is set. The host's operations are handed to the main thread,
 * so workers may call them, while construction, destruction and the plain getters touch the state
 * directly and belong on the main thread. The two show and hide calls for the second window also
 * swap the main window out and back in.
 */
#include "ui/window_host.h"

#include <gtk/gtk.h>

#include "ui/internal/bundle_icon.h"
#include "ui/main_thread.h"

namespace ui {
namespace {

// A window is mapped before its page's first frame arrives from the web process: until then the window's own
// background shows, which is the page's surface colour (ui/pages/css/main.css) rather than the theme's grey.
constexpr char kWindowBackgroundCss[] = "window { background-color: #ffffff; }";

// The style applies to this one window, not to the whole screen. If the CSS fails to load, the
// theme's background stays.
void UsePageBackground(GtkWidget* window) {
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, kWindowBackgroundCss, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  // The style context holds its own reference, so this drops only the local one.
  g_object_unref(provider);
}

}  // namespace

// The callbacks get this object's raw address, so it must stay in place and outlive the widgets.
struct GtkWindowHost::Impl {
  GtkWidget* mainWindow = nullptr;
  GtkWidget* mainView = nullptr;
  GtkWidget* tavoType3Window = nullptr;
  GtkWidget* tavoType3MainView = nullptr;
  GtkWidget* mainMenu = nullptr;  // a menu bar, held by the host (not packed into a window)
  Handlers handlers;              // main thread only

  static gboolean OnMainWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->handlers.mainWindowClose) impl->handlers.mainWindowClose();
    // TRUE stops GTK's default handling, which would destroy the window and leave the pointer here
    // dangling. Closing is left to the handler.
    return TRUE;  // the window stays
  }
  static gboolean OnTavoType3WindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->handlers.tavoType3WindowClose) impl->handlers.tavoType3WindowClose();
    return TRUE;
  }
  static void OnQuitActivated(GtkMenuItem*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->handlers.quitChosen) impl->handlers.quitChosen();
  }

  // A window of the installer's fixed size whose only child is a fixed container, the window's parent view.
  static GtkWidget* MakeWindow(GtkWidget*& view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A window that cannot be resized takes the size its content requests, so the view's size
    // request below sets the window's size.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    UsePageBackground(window);
    view = gtk_fixed_new();
    gtk_widget_set_size_request(view, kMainWindowWidth, kMainWindowHeight);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Only the view is shown here. The window stays hidden until it is presented.
    gtk_widget_show(view);
    return window;
  }

  void MakeMenu() {
    mainMenu = gtk_menu_bar_new();
    // A new widget has a floating reference that a container would normally take. No container
    // holds the menu bar, so the host takes it and releases it in the destructor.
    g_object_ref_sink(mainMenu);
    GtkWidget* application = gtk_menu_item_new_with_label(kApplicationMenuTitle);
    GtkWidget* submenu = gtk_menu_new();
    GtkWidget* quitItem = gtk_menu_item_new_with_label(kQuitItemTitle);
    g_signal_connect(quitItem, "activate", G_CALLBACK(OnQuitActivated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), quitItem);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(application), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(mainMenu), application);
  }
};

GtkWindowHost::GtkWindowHost() : impl_(std::make_unique<Impl>()) {
  impl_->mainWindow = Impl::MakeWindow(impl_->mainView);
  impl_->tavoType3Window = Impl::MakeWindow(impl_->tavoType3MainView);
  // Connected after both windows exist; impl_.get() stays valid because the destructor body
  // destroys the widgets before impl_ is freed.
  g_signal_connect(impl_->mainWindow, "delete-event", G_CALLBACK(Impl::OnMainWindowDelete), impl_.get());
  g_signal_connect(impl_->tavoType3Window, "delete-event", G_CALLBACK(Impl::OnTavoType3WindowDelete), impl_.get());
  impl_->MakeMenu();
  // Both windows carry the bundle's icon (the progress on the icon is drawn over it).
  if (GdkPixbuf* icon = LoadBundleIcon()) {
    gtk_window_set_icon(GTK_WINDOW(impl_->mainWindow), icon);
    gtk_window_set_icon(GTK_WINDOW(impl_->tavoType3Window), icon);
    // Each window keeps its own reference to the icon.
    g_object_unref(icon);
  }
}

// GTK itself holds on to top-level windows, so they need an explicit destroy, which takes their
// views along. The menu bar also needs the host's own reference dropped.
GtkWindowHost::~GtkWindowHost() {
  gtk_widget_destroy(impl_->tavoType3Window);
  gtk_widget_destroy(impl_->mainWindow);
  gtk_widget_destroy(impl_->mainMenu);
  g_object_unref(impl_->mainMenu);
}

NativeView GtkWindowHost::mainView() { return impl_->mainView; }
NativeView GtkWindowHost::tavoType3MainView() { return impl_->tavoType3MainView; }
NativeWindow GtkWindowHost::mainWindow() { return impl_->mainWindow; }
NativeWindow GtkWindowHost::tavoType3Window() { return impl_->tavoType3Window; }
NativeMenu GtkWindowHost::mainMenu() { return impl_->mainMenu; }

void GtkWindowHost::showMainWindow() {
  RunOnMainThread([this] { gtk_window_present(GTK_WINDOW(impl_->mainWindow)); }, true);
}

void GtkWindowHost::hideMainWindow() {
  RunOnMainThread([this] { gtk_widget_hide(impl_->mainWindow); }, true);
}

void GtkWindowHost::setMainWindowTitle(const std::string& title) {
  // The title is captured by reference, so the call has to wait until the main thread has used it;
  // it must not become a call that returns early.
  RunOnMainThread([this, &title] { gtk_window_set_title(GTK_WINDOW(impl_->mainWindow), title.c_str()); }, true);
}

void GtkWindowHost::setTavoType3WindowTitle(const std::string& title) {
  RunOnMainThread([this, &title] { gtk_window_set_title(GTK_WINDOW(impl_->tavoType3Window), title.c_str()); }, true);
}

void GtkWindowHost::bringMainWindowToFront() {
  RunOnMainThread(
      [this] {
        gtk_window_present_with_time(GTK_WINDOW(impl_->mainWindow), GDK_CURRENT_TIME);
      },
      true);
}

void GtkWindowHost::showTavoType3Window() {
  RunOnMainThread(
      [this] {
        // The main window goes first, so the two are not shown side by side.
        gtk_widget_hide(impl_->mainWindow);
        gtk_window_present(GTK_WINDOW(impl_->tavoType3Window));
      },
      true);
}

void GtkWindowHost::hideTavoType3Window() {
  RunOnMainThread(
      [this] {
        gtk_widget_hide(impl_->tavoType3Window);
        gtk_window_present(GTK_WINDOW(impl_->mainWindow));
      },
      true);
}

void GtkWindowHost::UpdateWindowCloseButton(bool enabled) {
  RunOnMainThread([this, enabled] { gtk_window_set_deletable(GTK_WINDOW(impl_->mainWindow), enabled); }, true);
}

void GtkWindowHost::quit() {
  RunOnMainThread(
      [] {
        // gtk_main_quit needs a running loop, so at level 0 the request does nothing. The lambda
        // captures nothing and therefore need not finish before the caller moves on.
        if (gtk_main_level() > 0) gtk_main_quit();
      },
      false);
}

void GtkWindowHost::setHandlers(Handlers handlers) {
  // Replacing the handlers on the main thread keeps the swap from racing with the callbacks that
  // read them there.
  RunOnMainThread([this, &handlers] { impl_->handlers = std::move(handlers); }, true);
}

}  // namespace ui
