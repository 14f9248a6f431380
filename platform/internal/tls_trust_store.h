// The certificate stores that every TLS connection of the process verifies its peer with, made once and shared: a
// store is the CA file (the system's bundle, or the test CA) and the CA folder, with or without the LOCAL
// environment's CA. Building one parses every certificate of the bundle; libcurl did that again for each new
// connection (its own cache stays off while a CA folder is set), and with OpenSSL 3 those parses contend on locks
// that every thread of the process shares, so a download's twelve connections opening at once took seconds.
// A store is made again when its source changes: another file or folder, a file or folder that changed on disk
// (size, modification time, inode), another local CA.
//
// Thread rules: any thread; the stores are kept under a lock, and a shared store is only read by the connections
// that verify with it (OpenSSL locks its lookups); the trust generation is atomic. Ownership: TrustStoreFor gives
// the caller a reference of its own.
#pragma once

#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::internal {

struct TrustSource {
  std::string caFile;      // "" for none
  std::string caFolder;    // "" for none
  std::string localCaPem;  // the LOCAL environment's CA (PEM), "" when the connection does not trust it
};

struct TrustStoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreFree>;

// The store for the source; null when its CA file or folder cannot be read (a connection then fails as with a
// bad CA file). The store's flags are the ones libcurl sets on the store of each connection (trusted first,
// partial chains), so that its setting them again changes nothing.
TrustStoreRef TrustStoreFor(const TrustSource& source);

// Counts the changes of the trust connections are verified with (the test CA, the LOCAL CA for tests): a kept
// connection made before a change must not carry a later transfer.
uint64_t TrustGeneration();
void NoteTrustChanged();

}  // namespace platform::internal
