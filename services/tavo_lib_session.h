// One session with the maker's identity library "TAVOLib": the library, loaded through the verified loader, its
// entry points and the library reference. A session lives inside one operation of TAVOUserProfile, which opens
// and closes it.
//
// Thread rules: one thread (the caller of the operation). Ownership: the session owns the loaded library; a
// session that gave up waiting for the library's callback hands the library over to the process instead (the
// library's own thread may still call back), see TAVOUserProfile.
#pragma once

#include <memory>

#include "foundation/native_library.h"

// The callback through which the library answers a request it accepted: status (0 = success) and the answer.
using TAVOCallbackFn = void (*)(int code, const char* text);

using TAVOCreateRefExWithXMLParamsFn = void* (*)(void* reserved, const char* creationXml);
using TAVORegisterClientToGroupFn = int (*)(void* reference, const char* clientId, int reserved);
using TAVOReleaseRefFn = int (*)(void** reference);
using TAVOSetProxyCredentialsInTAVOLibSessionFn = int (*)(void* reference, const char* user, const char* password,
                                                          int reserved);
// The library owns the text it hands out; it is given back with TAVO_releaseData.
using TAVOFetchDefaultUserInfoForClientIdFn = int (*)(void* reference, const char* clientId, char** userXml);
using TAVOFetchAccessToken2Fn = int (*)(void* reference, const char* requestXml, TAVOCallbackFn callback);
using TAVOFetchIDPResponseForKeyFn = int (*)(void* reference, const char* requestXml, TAVOCallbackFn callback);
using TAVOReleaseDataFn = int (*)(void* reference, int kind, void* data);

struct TAVOLibSession {
  std::unique_ptr<QUILUtils::NativeLibrary> library;
  TAVOCreateRefExWithXMLParamsFn createRefExWithXMLParams = nullptr;
  TAVORegisterClientToGroupFn registerClientToGroup = nullptr;
  TAVOReleaseRefFn releaseRef = nullptr;
  TAVOSetProxyCredentialsInTAVOLibSessionFn setProxyCredentialsInTAVOLibSession = nullptr;
  void* reference = nullptr;  // null when none
  TAVOFetchDefaultUserInfoForClientIdFn fetchDefaultUserInfoForClientId = nullptr;
  TAVOFetchAccessToken2Fn fetchAccessToken2 = nullptr;
  TAVOFetchIDPResponseForKeyFn fetchIDPResponseForKey = nullptr;
  TAVOReleaseDataFn releaseData = nullptr;
  // Set when the library may still call back: closing then releases the reference but keeps the library loaded.
  bool callbackOutstanding = false;
};
