/*
 * Builds a modal GTK error dialog, blocks in its nested loop until it is closed, then drains
 * pending main-loop work.
 */
#include "ui/failure_window.h"

#include <gtk/gtk.h>

#include "ui/internal/bundle_icon.h"

namespace ui {

bool showFailureWindow(const std::string& title, const std::string& message, const std::string& detail) {
  // Unlike gtk_init, this returns FALSE without a display instead of ending the process.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
  // The "%s" format keeps a percent sign in the text literal.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = LoadBundleIcon()) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    g_object_unref(icon);
  }
  // Closed by its button or by the window's close request alike.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // No main loop runs here afterwards, so without these turns the destroyed window could linger on
  // screen.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return true;
}

}  // namespace ui
