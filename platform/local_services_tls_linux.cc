/*
 * Decides which extra CA and server certificate count for the loopback services. A test's setting
 * wins while one is set; otherwise the two PEM files of the running bundle are used, read on the
 * first request and kept for the life of the process. Both test functions change the setting under
 * the lock and then count a trust change, after which ApplyCommonCurlOptions turns TLS session
 * reuse off on the handles it sets up.
 */
#include <mutex>
#include <optional>

#include "platform/file_bytes.h"
#include "platform/internal/tls_trust_store.h"
#include "platform/local_services_tls.h"
#include "platform/running_executable.h"

namespace platform {
namespace {

// A certificate file is a few hundred bytes; anything much larger is no certificate of ours.
constexpr size_t kMaxCertificateBytes = 64 * 1024;

std::mutex g_mutex;
std::optional<LocalServicesTls> g_testTls;  // guarded by g_mutex

#if INSTALLER_LOCAL_SERVICES_ENABLED
constexpr char kBundleSuffix[] = ".app";
constexpr char kResources[] = "/Contents/Resources/";
constexpr char kCaResource[] = "local_services_ca.pem";
constexpr char kServerResource[] = "local_services_server.pem";

std::string ReadResource(const std::string& bundle, const char* name) {
  std::string text;
  // A file that cannot be read counts as absent: the member stays empty.
  return ReadFileBytes(bundle + kResources + name, text, kMaxCertificateBytes) ? text : std::string();
}

LocalServicesTls BundleTls() {
  static const LocalServicesTls tls = [] {
    LocalServicesTls read;
    const std::string bundle = MainBundlePath();
    const size_t suffix = sizeof kBundleSuffix - 1;
    // The suffix length is 4, because sizeof also counts the closing zero. The size is tested
    // first, since the subtraction would wrap on a shorter path.
    if (bundle.size() > suffix && bundle.compare(bundle.size() - suffix, suffix, kBundleSuffix) == 0) {
      read.caPem = ReadResource(bundle, kCaResource);
      read.serverCertificatePem = ReadResource(bundle, kServerResource);
    }
    return read;
  }();
  return tls;
}
#else
// Release builds: no LOCAL environment, so nothing is looked for.
LocalServicesTls BundleTls() { return {}; }
#endif

}  // namespace

LocalServicesTls GetLocalServicesTls() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_testTls) return *g_testTls;
  }
  return BundleTls();
}

bool IsLocalServicesTlsHost(const std::string& host) { return host == "127.0.0.1" || host == "[::1]"; }

void SetLocalServicesTlsForTesting(const LocalServicesTls& tls) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_testTls = tls;
  }
  // Counted after the setting is stored, so a thread that sees the new count also finds the new
  // setting.
  internal::NoteTrustChanged();
}

void ResetLocalServicesTlsForTesting() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_testTls.reset();
  }
  internal::NoteTrustChanged();
}

}  // namespace platform
