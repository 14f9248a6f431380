/*
 * Looks up the icon's file name in the bundle's property list and loads that image. An empty path
 * stands for every failed lookup, so LoadBundleIcon returns null silently in that case and logs
 * only when a path was found but the image could not be read.
 */
#include "ui/internal/bundle_icon.h"

#include <optional>

#include "app/application_context_interface.h"
#include "foundation/tagged_log.h"
#include "platform/property_list.h"
#include "platform/running_executable.h"

namespace ui {
namespace {

constexpr char kTag[] = "WindowHost";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kInfoPlist[] = "/Contents/Info.plist";
constexpr char kResources[] = "/Contents/Resources/";
constexpr char kUnreadableIcon[] = "The application icon %s cannot be read: %s";

}  // namespace

std::string BundleIconPath() {
  const std::string bundle = platform::MainBundlePath();
  if (bundle.empty()) return "";
  const std::optional<platform::PlistValue> info = platform::ReadPropertyListFile(bundle + kInfoPlist);
  // An unreadable property list and a missing key both become nullopt, so one test below covers
  // them.
  const std::optional<std::string> name = info ? info->FindString(kBundleIconKey) : std::nullopt;
  // A name, not a path: nothing outside the bundle's resources is read.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") return "";
  // With bundle "/opt/App" and name "icon.png" this gives "/opt/App/Contents/Resources/icon.png".
  return bundle + kResources + *name;
}

GdkPixbuf* LoadBundleIcon() {
  const std::string path = BundleIconPath();
  if (path.empty()) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (icon == nullptr) {
    Log(quil::QUIL_LOG_WARN, kUnreadableIcon, path.c_str(), error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
  return icon;
}

}  // namespace ui
