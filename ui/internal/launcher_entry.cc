/*
 * Sends launcher progress as broadcast D-Bus signals. The first update with a non-empty URI opens
 * a connection of the object's own, later ones reuse it, and the destructor flushes and releases
 * it. The application URI, made from the bundle identifier, tells listeners whose progress it is;
 * without one no connection is tried.
 */
#include "ui/internal/launcher_entry.h"

#include "app/application_context_interface.h"
#include "foundation/tagged_log.h"
#include "platform/property_list.h"
#include "platform/running_executable.h"
#include "platform/session_bus.h"

namespace ui {
namespace {

constexpr char kTag[] = "OSBarProgressControl";
const quil::TaggedLog Log{kTag, getRegisteredApplicationLogger};
constexpr char kInterface[] = "com.canonical.Unity.LauncherEntry";
constexpr char kSignal[] = "Update";
constexpr char kObjectPathPrefix[] = "/com/canonical/unity/launcherentry/";
constexpr char kUriPrefix[] = "application://";
constexpr char kUriSuffix[] = ".desktop";
constexpr char kInfoPlist[] = "/Contents/Info.plist";
constexpr char kIdentifierKey[] = "CFBundleIdentifier";

}  // namespace

std::string RunningApplicationUri() {
  const std::string bundle = platform::MainBundlePath();
  if (bundle.empty()) return std::string();
  const std::optional<platform::PlistValue> info = platform::ReadPropertyListFile(bundle + kInfoPlist);
  const std::optional<std::string> identifier = info ? info->FindString(kIdentifierKey) : std::nullopt;
  if (!identifier || identifier->empty()) return std::string();
  return kUriPrefix + *identifier + kUriSuffix;
}

// A URI holds characters that a D-Bus object path may not, so the path ends in the URI's decimal
// hash, the same for equal URIs. The initializer reads applicationUri_, which must therefore stay
// declared before objectPath_.
LauncherEntry::LauncherEntry(std::string applicationUri)
    : applicationUri_(std::move(applicationUri)),
      objectPath_(kObjectPathPrefix + std::to_string(g_str_hash(applicationUri_.c_str()))) {}

LauncherEntry::~LauncherEntry() {
  if (connection_ != nullptr) {
    // Emitting only queues a signal; without this flush the last update, such as hiding the
    // progress, could be lost when the process ends.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

bool LauncherEntry::connect() {
  // There is one attempt per object: after a failure later updates return false at once, with no
  // retry and no second log line.
  if (tried_) return connection_ != nullptr;
  tried_ = true;
  const std::optional<std::string> address = platform::SessionBusAddress();
  if (!address) return false;
  GError* error = nullptr;
  // This blocks the first update until the bus answers or fails. The message-bus flag makes GDBus
  // do the bus's opening handshake, which signals through a bus daemon need.
  connection_ = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    Log(quil::QUIL_LOG_INFO, "The session bus cannot be reached; the launcher shows no progress: %s",
        error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The process is not ended when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return true;
}

bool LauncherEntry::update(double progress, bool visible) {
  if (applicationUri_.empty() || !connect()) return false;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(progress));
  g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  GError* error = nullptr;
  // The null destination makes it a broadcast. g_variant_new consumes the builder, so it needs no
  // clearing. True means the signal was queued, not that a launcher showed it; progress is passed
  // on unclamped.
  const bool sent = g_dbus_connection_emit_signal(connection_, nullptr, objectPath_.c_str(), kInterface, kSignal,
                                                  g_variant_new("(sa{sv})", applicationUri_.c_str(), &properties),
                                                  &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  return sent;
}

}  // namespace ui
