/*
 * Draws a progress bar along the bottom of a window's icon and sends the same progress to the
 * launcher entry. The GTK work sits in State and its helpers and is reached through
 * RunOnMainThread, which the callers here wait for. setWindow remembers the window's icon and
 * prepares a base picture, setProgress paints on a copy of that base, and a value of 0 or a
 * release puts the remembered icon back. Without a window only the launcher entry is updated.
 */
#include "ui/os_bar_progress_control.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "ui/internal/launcher_entry.h"
#include "ui/main_thread.h"

namespace QUILUtils::UIUtils {
namespace {

constexpr int kBarHeight = 10;
constexpr int kBlankIconSize = 128;
constexpr guint8 kDone[4] = {0x00, 0xff, 0x00, 0xff};  // green
constexpr guint8 kLeft[4] = {0x00, 0x00, 0x00, 0xff};  // black

// The icon the bar is drawn on: the window's own, else the application's default, else a blank one.
GdkPixbuf* BaseIcon(GtkWindow* window) {
  GdkPixbuf* icon = gtk_window_get_icon(window);
  if (icon == nullptr) {
    GList* defaults = gtk_window_get_default_icon_list();
    if (defaults != nullptr) icon = GDK_PIXBUF(defaults->data);
    g_list_free(defaults);
  }
  // Gives a new pixbuf, so the caller owns the result while the window keeps its icon; the alpha
  // channel provides the four bytes per pixel that FillRow writes.
  if (icon != nullptr) return gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
  GdkPixbuf* blank = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kBlankIconSize, kBlankIconSize);
  gdk_pixbuf_fill(blank, 0x00000000);
  return blank;
}

void FillRow(guint8* row, int from, int to, const guint8 (&colour)[4]) {
  for (int x = from; x < to; ++x) std::copy(colour, colour + 4, row + 4 * x);
}

}  // namespace

struct OSBarProgressControl::State {
  explicit State(unsigned long long max) : maxValue(max), launcher(ui::RunningApplicationUri()) {}

  // Can be called repeatedly. If the window has already gone, its weak pointer is null and only
  // the two icon references are dropped.
  void release() {
    if (window != nullptr) {
      gtk_window_set_icon(window, ownIcon);
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
      window = nullptr;
    }
    if (ownIcon != nullptr) g_object_unref(ownIcon);
    if (base != nullptr) g_object_unref(base);
    ownIcon = base = nullptr;
  }

  void show(unsigned long long value) {
    const unsigned long long shown = std::min(value, maxValue);
    const double fraction = maxValue > 0 ? static_cast<double>(shown) / static_cast<double>(maxValue) : 0.0;
    launcher.update(fraction, value != 0);
    if (window == nullptr) return;
    if (value == 0) {
      gtk_window_set_icon(window, ownIcon);
      return;
    }
    GdkPixbuf* icon = gdk_pixbuf_copy(base);
    const int width = gdk_pixbuf_get_width(icon);
    const int height = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    // With value 50, maximum 200 and width 128 this is 50 * 128 / 200 = 32: pixels 0 to 31 are
    // done, 32 to 127 left.
    const int filled = static_cast<int>(filledWidth(value, maxValue, static_cast<unsigned long long>(width)));
    guint8* pixels = gdk_pixbuf_get_pixels(icon);
    for (int y = std::max(0, height - kBarHeight); y < height; ++y) {
      FillRow(pixels + y * stride, 0, filled, kDone);
      FillRow(pixels + y * stride, filled, width, kLeft);
    }
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  const unsigned long long maxValue;
  ui::LauncherEntry launcher;
  GtkWindow* window = nullptr;  // weak pointer
  GdkPixbuf* ownIcon = nullptr;  // the window's own icon before the bar, may be null
  GdkPixbuf* base = nullptr;     // what the bar is drawn on
};

OSBarProgressControl::OSBarProgressControl(unsigned long long maxValue)
    : state_(std::make_shared<State>(maxValue)) {}

OSBarProgressControl::~OSBarProgressControl() {
  std::shared_ptr<State> state = std::move(state_);
  // Without a main loop the process is ending; GTK is not touched from another thread.
  if (!ui::RunOnMainThread([&state] { state->release(); state.reset(); }, true)) {
    // This heap copy is never freed, so the State stays alive and the weak pointer registered on
    // the window keeps pointing at live memory.
    new std::shared_ptr<State>(std::move(state));
  }
}

void OSBarProgressControl::setWindow(ui::NativeView window) {
  std::shared_ptr<State> state = state_;
  ui::RunOnMainThread(
      [state, window] {
        // Comes before the icon is read: if the same window is set again, its own icon must be
        // back, or the bar would be saved as the original.
        state->release();
        if (window == nullptr || !GTK_IS_WINDOW(window)) return;
        state->window = GTK_WINDOW(window);
        g_object_add_weak_pointer(G_OBJECT(state->window), reinterpret_cast<gpointer*>(&state->window));
        state->ownIcon = gtk_window_get_icon(state->window);
        // The window lets go of its icon once a bar replaces it; this reference keeps it for
        // restoring.
        if (state->ownIcon != nullptr) g_object_ref(state->ownIcon);
        state->base = BaseIcon(state->window);
      },
      true);
}

void OSBarProgressControl::setProgress(unsigned long long value, ProgressType) {
  std::shared_ptr<State> state = state_;
  ui::RunOnMainThread([state, value] { state->show(value); }, true);
}

unsigned long long OSBarProgressControl::filledWidth(unsigned long long value, unsigned long long maxValue,
                                                     unsigned long long width) {
  if (maxValue == 0) return 0;
  const unsigned long long shown = std::min(value, maxValue);
  // Exact: the product of two 64-bit values fits in 128 bits.
  return static_cast<unsigned long long>(static_cast<unsigned __int128>(shown) * width / maxValue);
}

}  // namespace QUILUtils::UIUtils
