#include "ui/browse_object.h"

#include <gtk/gtk.h>

#include <mutex>

#include "app/application_context_interface.h"
#include "foundation/file_utils.h"
#include "foundation/tagged_log.h"
#include "ui/app_controller.h"
#include "ui/lmm_open_panel_delegate.h"
#include "ui/main_thread.h"

namespace {

constexpr char kTag[] = "BrowseObject";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kChooserAlreadyOpen[] = "A folder chooser is already open; the request changes nothing.";

std::mutex g_titleMutex;
std::string g_title;  // guarded by g_titleMutex: the chooser's title, set before each use

std::string Title() {
  std::lock_guard<std::mutex> lock(g_titleMutex);
  return g_title;
}

bool IsFolder(const std::string& path) {
  return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

std::string Precomposed(const std::string& path) {
  gchar* composed = g_utf8_validate(path.c_str(), static_cast<gssize>(path.size()), nullptr)
                        ? g_utf8_normalize(path.c_str(), static_cast<gssize>(path.size()), G_NORMALIZE_NFC)
                        : nullptr;
  std::string out = composed != nullptr ? std::string(composed) : path;
  g_free(composed);
  return out;
}

// The chooser hides file packages; it offers folders only, so everything else passes.
gboolean ShowsName(const GtkFileFilterInfo* info, gpointer) {
  return info->filename == nullptr || LMMOpenPanelDelegate::sharedDelegate()->restrictFileOrPackage(info->filename);
}

// The window the chooser is modal to: the installer's main window, whether it is active or not; without one (no
// delegate runs) the application's active window, if any.
GtkWindow* ChooserParent() {
  if (ui::NativeWindow main = ui::getMainWindow(); main != nullptr && GTK_IS_WINDOW(main)) return GTK_WINDOW(main);
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* active = nullptr;
  for (GList* item = windows; item != nullptr && active == nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_is_active(window)) active = window;
  }
  g_list_free(windows);
  return active;
}

// Whether a chooser is up; main thread only. Its modal loop still runs the main loop's work, so a second request
// can arrive while it is up.
bool g_chooserOpen = false;

}  // namespace

void BrowseObject::browseCall(const std::string& startPath) {
  _succeeded = true;
  _outErrNumStr = ui::kLocationNoError;
  _outDisplayPath = _outInstallPath = startPath;
  // One chooser at a time: a second request while one is up changes nothing, as a cancelled one.
  if (g_chooserOpen) {
    Log(quil::QUIL_LOG_DEBUG, "%s", kChooserAlreadyOpen);
    return;
  }
  g_chooserOpen = true;

  const std::string title = Title();
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), ChooserParent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                  title.c_str(), nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(files, TRUE);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  gtk_file_chooser_set_local_only(files, TRUE);
  std::string start = startPath;
  if (!IsFolder(start)) QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATIONS, start);
  if (IsFolder(start)) gtk_file_chooser_set_current_folder(files, start.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, ShowsName, nullptr, nullptr);
  gtk_file_chooser_set_filter(files, filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  gchar* chosen = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(files) : nullptr;
  if (chosen != nullptr) {
    _outInstallPath = chosen;
    _outDisplayPath = Precomposed(_outInstallPath);
    if (!_outInstallPath.empty() &&
        !LMMOpenPanelDelegate::sharedDelegate()->isInstallableFile(_outInstallPath, _outErrNumStr)) {
      _succeeded = false;
    }
    LMMOpenPanelDelegate::finalize();
  }
  g_free(chosen);
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
  g_object_unref(chooser);
  g_chooserOpen = false;
}

bool isInstallLocationChooserOpen() {
  bool open = false;
  ui::RunOnMainThread([&open] { open = g_chooserOpen; }, true);
  return open;
}

bool browseForInstallLocation(std::string& installPath, std::string& errorNumber, const std::string& title) {
  if (gdk_display_get_default() == nullptr) {
    errorNumber = ui::kLocationInvalid;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_titleMutex);
    g_title = title;
  }
  BrowseObject browse;
  const std::string start = installPath;
  if (!ui::RunOnMainThread([&] { browse.browseCall(start); }, true)) {
    errorNumber = ui::kLocationInvalid;
    return false;
  }
  installPath = browse.outInstallPath();
  errorNumber = browse.outErrNumStr();
  return browse.succeeded();
}
