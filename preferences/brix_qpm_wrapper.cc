/*
 * Reads and writes texts in the preferences store under a three-part address of domain, sub-domain
 * and key, and builds the proxy credential pair on top of that. createLibRef has to succeed first,
 * since reads and writes both go through StoreAddress, which refuses a null reference. The proxy
 * calls use the general getter and setter twice, for the name and then for the password. Failures
 * are logged here and reach the caller only as false.
 */
#include "preferences/brix_qpm_wrapper.h"

#include <vector>

#include "foundation/string_utils.h"
#include "foundation/tagged_log.h"
#include "preferences/qpm_lib.h"

namespace {

constexpr char kTag[] = "BRIXQPMWRAPPER";
constexpr int kDebug = 20;
constexpr int kInfo = 30;
constexpr int kWarn = 40;
constexpr int kError = 50;

// These texts are the address of the saved credentials: change one and pairs saved earlier are no
// longer found.
constexpr char kProxyDomain[] = "QUIL";
constexpr char kProxySubDomain[] = "ProxyCredentials";
constexpr char kProxyUsernameKey[] = "ProxyUsername";
constexpr char kProxyPasswordKey[] = "ProxyPassword";

const quil::TaggedLog Log{kTag};

// A record's address in the store's UTF-8: false (logged) when a text cannot be converted, there is no reference
// or a part is empty. `verb` ("setting", "getting") and `operation` name the caller in the log.
bool StoreAddress(const QPMLibStruct* ref, const NativeString& domain, const NativeString& subDomain,
                  const NativeString& key, std::string& d, std::string& s, std::string& k, const char* verb,
                  const char* operation) {
  if (!StringUtils::NativeToUTF8(domain, d) || !StringUtils::NativeToUTF8(subDomain, s) ||
      !StringUtils::NativeToUTF8(key, k)) {
    Log(kWarn, "NativeString to String Conversion failed while %s value for key.", verb);
    return false;
  }
  if (ref == nullptr) {
    Log(kWarn, "The QPM lib ref is not initialized in %s", operation);
    return false;
  }
  if (d.empty() || s.empty() || k.empty()) {
    Log(kWarn, "Invalid arguments in %s", operation);
    return false;
  }
  return true;
}

}  // namespace

BRIXQPMWRAPPER::~BRIXQPMWRAPPER() { freeLibRef(); }

bool BRIXQPMWRAPPER::createLibRef() {
  ref = qpm_createLibRef(nullptr);
  initialized = ref != nullptr;
  if (!initialized) Log(kInfo, "Failed in QPM create lib ref");
  return initialized;
}

bool BRIXQPMWRAPPER::freeLibRef() {
  // Nothing to free counts as success, so the destructor can follow an explicit call. After a
  // failed free `ref` is not cleared here.
  if (!initialized || ref == nullptr) return true;
  if (qpm_freeLibRef(&ref) != kQpmSuccess) {
    Log(kInfo, "Failed in QPM free lib ref");
    return false;
  }
  ref = nullptr;
  return true;
}

bool BRIXQPMWRAPPER::QPMSetValueForKey(const NativeString& domain, const NativeString& subDomain,
                                       const NativeString& key, const NativeString& value) {
  std::string d, s, k, v;
  // The value has no emptiness test, unlike the parts of the address, so an empty value goes on to
  // the store.
  if (!StringUtils::NativeToUTF8(value, v)) {
    Log(kWarn, "NativeString to String Conversion failed while setting value for key.");
    return false;
  }
  if (!StoreAddress(ref, domain, subDomain, key, d, s, k, "setting", "QPMSetValueForKey")) return false;
  if (qpm_setValueForKey(ref, d.c_str(), s.c_str(), k.c_str(), v.c_str()) != kQpmSuccess) {
    Log(kError, "Failed in setting value for key in QPMSetValueForKey");
    return false;
  }
  return true;
}

bool BRIXQPMWRAPPER::QPMGetValueForKey(const NativeString& domain, const NativeString& subDomain,
                                       const NativeString& key, NativeString& value) {
  std::string d, s, k;
  if (!StoreAddress(ref, domain, subDomain, key, d, s, k, "getting", "QPMGetValueForKey")) return false;
  int size = 0;
  // This call passes no buffer and only asks for the size, from which the buffer for the second
  // call is made.
  if (qpm_getValueForKey(ref, d.c_str(), s.c_str(), k.c_str(), nullptr, &size, true) != kQpmSuccess) {
    Log(kDebug, "Unable to get the value for key in QPMGetValueForKey");
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  char* data = buffer.data();
  std::string converted;
  if (qpm_getValueForKey(ref, d.c_str(), s.c_str(), k.c_str(), &data, &size, true) != kQpmSuccess ||
      !StringUtils::UTF8ToNative(data, converted)) {
    Log(kDebug, "Unable to get value for key in QPMGetValueForKey");
    return false;
  }
  // Assigned last, so a failed read leaves the caller's `value` as it was.
  value = converted;
  Log(kDebug, "Successfully retreived value from database");
  return true;
}

bool BRIXQPMWRAPPER::getProxyCredentials(NativeString& userName, NativeString& password) {
  if (!initialized) return false;
  // The name is read first: when the password then cannot be read, the result is false but
  // `userName` already holds the stored name.
  if (!QPMGetValueForKey(kProxyDomain, kProxySubDomain, kProxyUsernameKey, userName)) return false;
  return QPMGetValueForKey(kProxyDomain, kProxySubDomain, kProxyPasswordKey, password);
}

bool BRIXQPMWRAPPER::setProxyCredentials(const NativeString& userName, const NativeString& password) {
  if (!initialized) return false;
  // These are two separate writes: after false the name may already be stored without its new
  // password.
  if (!QPMSetValueForKey(kProxyDomain, kProxySubDomain, kProxyUsernameKey, userName)) return false;
  return QPMSetValueForKey(kProxyDomain, kProxySubDomain, kProxyPasswordKey, password);
}
