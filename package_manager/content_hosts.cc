/*
 * Reads three host names from a text resource of the application bundle and uses them to move
 * matching plain http URLs to https. LoadContentHosts finds and reads the resource,
 * ParseContentHosts turns its text into hosts, and SecureContentUrl applies them to one URL. A
 * test override, kept under a mutex, takes the place of the resource while it is set.
 */
#include "package_manager/content_hosts.h"

#include <strings.h>

#include <mutex>
#include <sstream>

#include "foundation/file_utils.h"
#include "platform/file_bytes.h"

namespace morva::PackageDownloadManager {
namespace {

constexpr char kResourcePath[] = "Contents/Resources/content_hosts.txt";
constexpr char kProductionKey[] = "production";
constexpr char kProductionSecureKey[] = "production_secure";
constexpr char kStagingKey[] = "staging";
constexpr char kSchemeSeparator[] = "://";
constexpr char kPlainScheme[] = "http";
constexpr char kSecureScheme[] = "https";

std::mutex g_testMutex;
// Needed beside the optional because an override of nullopt, meaning no hosts, is itself a valid
// setting.
bool g_testSet = false;                   // guarded by g_testMutex
std::optional<ContentHosts> g_testHosts;  // guarded by g_testMutex

bool SameHost(const std::string& a, const std::string& b) {
  // An empty name matches nothing, not even another empty name, so a URL without a host is not
  // rewritten.
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Lines split at the first "=", without trimming: "staging = x" has the key "staging " and is
// ignored. A repeated key takes its last value.
std::optional<ContentHosts> ParseContentHosts(const std::string& text) {
  ContentHosts hosts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // getline removes only the newline, so a file with CRLF line ends would otherwise leave a
    // carriage return at the end of each host.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == kProductionKey) hosts.production = value;
    if (key == kProductionSecureKey) hosts.productionSecure = value;
    if (key == kStagingKey) hosts.staging = value;
  }
  if (hosts.production.empty() || hosts.productionSecure.empty() || hosts.staging.empty()) return std::nullopt;
  return hosts;
}

std::optional<ContentHosts> LoadContentHosts() {
  {
    std::lock_guard<std::mutex> lock(g_testMutex);
    if (g_testSet) return g_testHosts;
  }
  std::string path;
  if (!QUILUtils::FileUtils::GetDirectoryPath(QUILUtils::FileUtils::PATH_APPLICATION, path)) return std::nullopt;
  QUILUtils::FileUtils::AppendPath(path, kResourcePath);
  std::string text;
  if (!platform::ReadFileBytes(path, text)) return std::nullopt;
  return ParseContentHosts(text);
}

// Replaces the scheme and host and keeps the rest. With user u, host p, port 81 and path /x, and p
// as the production host with the counterpart s, the result has u@, :81 and /x around s.
std::string SecureContentUrl(const std::string& url, const std::optional<ContentHosts>& hosts) {
  if (!hosts) return url;
  const size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string::npos || strcasecmp(url.substr(0, separator).c_str(), kPlainScheme) != 0) return url;
  const size_t authorityStart = separator + std::string(kSchemeSeparator).size();
  // Without a path, query or fragment the search gives npos, and the minimum makes the authority
  // run to the end of the URL.
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // Host without the user information and the port.
  const size_t at = authority.rfind('@');
  const size_t hostStart = at == std::string::npos ? 0 : at + 1;
  size_t hostEnd = authority.size();
  // Searched from the host on, so that the colon between a user name and a password is not taken
  // for the port's.
  const size_t colon = authority.find(':', hostStart);
  if (colon != std::string::npos) hostEnd = colon;
  const std::string host = authority.substr(hostStart, hostEnd - hostStart);

  std::string newHost;
  if (SameHost(host, hosts->production)) {
    newHost = hosts->productionSecure;
  } else if (SameHost(host, hosts->staging)) {
    newHost = host;
  } else {
    return url;
  }
  return std::string(kSecureScheme) + kSchemeSeparator + authority.substr(0, hostStart) + newHost +
         authority.substr(hostEnd) + url.substr(authorityEnd);
}

void SetContentHostsForTesting(const std::optional<ContentHosts>& hosts) {
  std::lock_guard<std::mutex> lock(g_testMutex);
  g_testSet = true;
  g_testHosts = hosts;
}

void ResetContentHostsForTesting() {
  std::lock_guard<std::mutex> lock(g_testMutex);
  g_testSet = false;
  g_testHosts.reset();
}

}  // namespace morva::PackageDownloadManager
