// BRIXQPMWRAPPER: the installer's own class over the preferences store. It holds one library reference on the
// user's default database, converts between native strings and the store's UTF-8 texts, runs the store's
// two-call read, and keeps the proxy user name and password the user typed ("QUIL" / "ProxyCredentials").
// It logs through the application's log hook (foundation/application_log_hook.h) with the tag "BRIXQPMWRAPPER";
// without a hook it logs nothing and behaves the same.
//
// Thread rules: one thread at a time. Ownership: the wrapper owns its reference and frees it on destruction.
#pragma once

#include <string>

struct QPMLibStruct;

using NativeString = std::string;  // native strings are UTF-8 on this platform

class BRIXQPMWRAPPER {
 public:
  BRIXQPMWRAPPER() = default;
  ~BRIXQPMWRAPPER();
  BRIXQPMWRAPPER(const BRIXQPMWRAPPER&) = delete;
  BRIXQPMWRAPPER& operator=(const BRIXQPMWRAPPER&) = delete;

  bool createLibRef();
  bool freeLibRef();
  bool QPMSetValueForKey(const NativeString& domain, const NativeString& subDomain, const NativeString& key,
                         const NativeString& value);
  bool QPMGetValueForKey(const NativeString& domain, const NativeString& subDomain, const NativeString& key,
                         NativeString& value);
  bool getProxyCredentials(NativeString& userName, NativeString& password);
  bool setProxyCredentials(const NativeString& userName, const NativeString& password);

 private:
  QPMLibStruct* ref = nullptr;
  bool initialized = false;
};
