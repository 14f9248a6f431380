/*
 * Builds a small GTK window and drives it with one main loop that is run twice at most per
 * hand-over: first while the work goes on in another thread, then, after a failure, until the
 * person closes it. Open makes the widgets and connects the handlers, RunWork blocks its caller
 * but keeps the window drawn, and ShowFailure reuses the same labels for the outcome. The handlers
 * share the Widgets struct, whose closable flag decides whether a close request ends the loop.
 */
#include "hand_over_window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace desktop_app {
namespace {

constexpr char kInstalling[] = "Installing %s\u2026";
constexpr int kWidth = 420;
constexpr int kBorder = 18;

}  // namespace

struct HandOverWindow::Widgets {
  GtkWidget* window = nullptr;
  GtkWidget* message = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* close = nullptr;
  GMainLoop* loop = nullptr;
  bool closable = false;
};

std::unique_ptr<HandOverWindow> HandOverWindow::Open(const std::string& product) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) return nullptr;
  auto widgets = std::make_unique<Widgets>();
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into the object,
  // since the struct itself does not move.
  Widgets* w = widgets.get();
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(w->window), kWidth, -1);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), kBorder);
  gchar* installing = g_strdup_printf(kInstalling, product.c_str());
  w->message = gtk_label_new(installing);
  g_free(installing);
  w->detail = gtk_label_new("");
  for (GtkWidget* label : {w->message, w->detail}) {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  w->close = gtk_button_new_with_label("Close");
  gtk_widget_set_halign(w->close, GTK_ALIGN_END);
  gtk_box_pack_end(GTK_BOX(box), w->close, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w->window), box);
  w->loop = g_main_loop_new(nullptr, FALSE);
  // Closing ends the failure's wait; while the install runs the window stays.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Widgets*>(data);
                     if (self->closable) g_main_loop_quit(self->loop);
                     // TRUE stops GTK's default handling, which would destroy the window; that is
                     // left to the destructor.
                     return TRUE;
                   }),
                   w);
  g_signal_connect(w->close, "clicked",
                   G_CALLBACK(+[](GtkButton*, gpointer data) { g_main_loop_quit(static_cast<Widgets*>(data)->loop); }),
                   w);
  gtk_widget_show_all(w->window);
  // Hidden after show_all, which shows children too. The click handler does not check closable, so
  // a visible button could end RunWork's loop early.
  gtk_widget_hide(w->close);
  return std::unique_ptr<HandOverWindow>(new HandOverWindow(std::move(widgets)));
}

HandOverWindow::HandOverWindow(std::unique_ptr<Widgets> widgets) : widgets_(std::move(widgets)) {}

HandOverWindow::~HandOverWindow() {
  gtk_widget_destroy(widgets_->window);
  // Handles what is already pending after the destroy, without blocking for more.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(widgets_->loop);
}

void HandOverWindow::RunWork(const std::function<void()>& work) {
  struct Job {
    const std::function<void()>* work;
    GMainLoop* loop;
  } job{&work, widgets_->loop};
  // The thread borrows job from this stack frame, so the join below must come before the return.
  std::thread worker([&job] {
    (*job.work)();
    // The loop ends on its own thread once the work is done.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          // Quitting from an idle callback also covers work that ends before the loop runs: the
          // callback waits in the default context until then, whereas a direct quit would be lost.
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        job.loop);
  });
  g_main_loop_run(widgets_->loop);
  worker.join();
}

void HandOverWindow::ShowFailure(const std::string& message, const std::string& detail) {
  Widgets* w = widgets_.get();
  gtk_label_set_text(GTK_LABEL(w->message), message.c_str());
  gtk_label_set_text(GTK_LABEL(w->detail), detail.c_str());
  gtk_widget_show(w->close);
  gtk_widget_grab_focus(w->close);
  w->closable = true;
  // The title says "failed" only once the failure is on the screen.
  GdkFrameClock* clock = gtk_widget_get_frame_clock(w->window);
  if (clock != nullptr) {
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* frameClock, gpointer data) {
                       gtk_window_set_title(GTK_WINDOW(data), kFailureTitle);
                       // Removes this handler after its first frame, so the title is set once.
                       g_signal_handlers_disconnect_by_data(frameClock, data);
                     }),
                     w->window);
    // Asks for a frame, so that after-paint follows.
    gtk_widget_queue_draw(w->window);
  } else {
    gtk_window_set_title(GTK_WINDOW(w->window), kFailureTitle);
  }
  g_main_loop_run(w->loop);
}

}  // namespace desktop_app
