#include "platform/internal/tls_trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace platform::internal {
namespace {

// Stores kept at once: the system's and the LOCAL one, and room for a test's own CA files.
constexpr size_t kKeptStores = 4;

// What a path is on disk now; a store made from it is good while this stays the same.
std::string DiskIdentity(const std::string& path) {
  if (path.empty()) return "-";
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "missing";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
         ":" + std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
}

std::string KeyOf(const TrustSource& source) {
  return source.caFile + '\n' + DiskIdentity(source.caFile) + '\n' + source.caFolder + '\n' +
         DiskIdentity(source.caFolder) + '\n' + source.localCaPem;
}

TrustStoreRef Build(const TrustSource& source) {
  TrustStoreRef store(X509_STORE_new());
  bool ok = store != nullptr;
  if (ok && !source.caFile.empty()) ok = X509_STORE_load_file(store.get(), source.caFile.c_str()) == 1;
  if (ok && !source.caFolder.empty()) ok = X509_STORE_load_path(store.get(), source.caFolder.c_str()) == 1;
  if (ok && !source.localCaPem.empty()) {
    BIO* bio = BIO_new_mem_buf(source.localCaPem.data(), static_cast<int>(source.localCaPem.size()));
    ok = bio != nullptr;
    while (ok) {
      X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (certificate == nullptr) break;
      X509_STORE_add_cert(store.get(), certificate);
      X509_free(certificate);
    }
    BIO_free(bio);
  }
  if (ok) ok = X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
  ERR_clear_error();
  if (!ok) store.reset();
  return store;
}

TrustStoreRef NewReference(X509_STORE* store) {
  return TrustStoreRef(store != nullptr && X509_STORE_up_ref(store) == 1 ? store : nullptr);
}

std::atomic<uint64_t> g_trustGeneration{0};
std::mutex g_storesMutex;
std::deque<std::pair<std::string, TrustStoreRef>> g_stores;  // newest first

}  // namespace

TrustStoreRef TrustStoreFor(const TrustSource& source) {
  const std::string key = KeyOf(source);
  // Made under the lock: the connections a download opens at once wait for the one parse instead of each making
  // their own.
  std::lock_guard<std::mutex> lock(g_storesMutex);
  for (const auto& [kept, store] : g_stores) {
    if (kept == key) return NewReference(store.get());
  }
  TrustStoreRef made = Build(source);
  if (made == nullptr) return nullptr;
  TrustStoreRef reference = NewReference(made.get());
  g_stores.emplace_front(key, std::move(made));
  if (g_stores.size() > kKeptStores) g_stores.pop_back();
  return reference;
}

uint64_t TrustGeneration() { return g_trustGeneration.load(); }

void NoteTrustChanged() { g_trustGeneration.fetch_add(1); }

}  // namespace platform::internal
