/*
 * Decides whether a URL lies in an admitted folder or belongs to an admitted web origin. Admitted
 * values and checked URLs go through the same normalisation, so plain string comparison is enough.
 * CurrentBridgeOrigins returns the test set when there is one, otherwise the installer's set,
 * which is built on first use and kept under g_mutex.
 */
#include "ui/bridge_origins.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include "app/service_hosts.h"
#include "foundation/file_utils.h"

namespace ui {
namespace {

constexpr char kResourcesFolder[] = "/Contents/Resources";

std::mutex g_mutex;
std::optional<BridgeOrigins> g_testOrigins;    // guarded by g_mutex
std::optional<BridgeOrigins> g_installerOrigins;  // guarded by g_mutex, read once

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return text;
}

// The decoded, normalised absolute path of a local file URL; nullopt for anything else.
std::optional<std::string> FilePathOf(const std::string& url) {
  gchar* host = nullptr;
  // Unescapes the URL and gives null for a scheme other than file. Canonicalising below then
  // resolves "." and "..", so "/a/../b" is compared as "/b".
  gchar* path = g_filename_from_uri(url.c_str(), &host, nullptr);
  std::optional<std::string> out;
  if (path != nullptr && (host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0) && path[0] == '/') {
    gchar* canonical = g_canonicalize_filename(path, "/");
    out = canonical;
    g_free(canonical);
  }
  g_free(path);
  g_free(host);
  return out;
}

std::string WithTrailingSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

std::optional<std::string> BridgeOrigins::OriginOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NON_DNS, nullptr);
  if (uri == nullptr) return std::nullopt;
  const std::string scheme = Lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  const char* rawHost = g_uri_get_host(uri);
  const int port = g_uri_get_port(uri);
  const bool hasUser = g_uri_get_userinfo(uri) != nullptr;
  std::string host = rawHost ? Lower(rawHost) : "";
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || host.empty() || hasUser) return std::nullopt;
  // GLib returns an IPv6 host without its brackets; they are put back so that the port separator
  // stays distinct.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = scheme + "://" + host;
  const int defaultPort = scheme == "http" ? 80 : 443;
  if (port > 0 && port != defaultPort) origin += ":" + std::to_string(port);
  return origin;
}

BridgeOrigins BridgeOrigins::ForInstaller() {
  BridgeOrigins origins;
  std::string bundle;
  if (QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, bundle) && !bundle.empty()) {
    origins.AdmitFolder(bundle + kResourcesFolder);
  }
  for (const std::string& address : ServiceHostTable::fromBundle(nullptr).addresses()) origins.AdmitOrigin(address);
  return origins;
}

void BridgeOrigins::AdmitFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return;
  gchar* canonical = g_canonicalize_filename(folder.c_str(), "/");
  folders_.push_back(WithTrailingSlash(canonical));
  g_free(canonical);
}

void BridgeOrigins::AdmitOrigin(const std::string& address) {
  if (std::optional<std::string> origin = OriginOf(address)) {
    if (std::find(origins_.begin(), origins_.end(), *origin) == origins_.end()) origins_.push_back(*origin);
  }
}

bool BridgeOrigins::Admits(const std::string& url) const {
  // A local file URL is settled by the folders alone. Their stored trailing slash matters:
  // "/app/res/" matches "/app/res/a" but not "/app/resold/a".
  if (std::optional<std::string> path = FilePathOf(url)) {
    for (const std::string& folder : folders_) {
      if (path->compare(0, folder.size(), folder) == 0) return true;
    }
    return false;
  }
  const std::optional<std::string> origin = OriginOf(url);
  return origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
}

BridgeOrigins CurrentBridgeOrigins() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_testOrigins) return *g_testOrigins;
  // ForInstaller runs with the lock held, so two threads cannot both build the set; it must not
  // call back here, as the mutex is not recursive. Callers get a copy.
  if (!g_installerOrigins) g_installerOrigins = BridgeOrigins::ForInstaller();
  return *g_installerOrigins;
}

void SetBridgeOriginsForTesting(std::optional<BridgeOrigins> origins) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Passing nullopt brings back the installer's set.
  g_testOrigins = std::move(origins);
}

}  // namespace ui
