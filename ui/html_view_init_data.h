// The creation record of a web view (ui/html_view.h), the callbacks it names and the error types and codes those
// callbacks carry.
//
// Thread rules: plain values.
#pragma once

#include <string>

#include "ui/native_view.h"

namespace QUILUtils::UIUtils {

// Load error types.
inline constexpr int kLoadErrorCannotConnect = 1;
inline constexpr int kLoadErrorOther = 2;

// Load error codes (those of the URL loading system the pages and mediators test), besides HTTP statuses.
inline constexpr int kURLErrorUnknown = -1;
inline constexpr int kURLErrorCancelled = -999;
inline constexpr int kURLErrorTimedOut = -1001;
inline constexpr int kURLErrorCannotConnectToHost = -1004;
inline constexpr int kURLErrorInsecureConnectionRefused = -1022;
inline constexpr int kURLErrorSecureConnectionFailed = -1200;
inline constexpr int kURLErrorServerCertificateHasBadDate = -1201;
inline constexpr int kURLErrorServerCertificateUntrusted = -1202;
inline constexpr int kURLErrorServerCertificateHasUnknownRoot = -1203;
inline constexpr int kURLErrorServerCertificateNotYetValid = -1204;
// A proxy asked for credentials the store does not have (or refused the ones it has).
inline constexpr int kHTTPProxyAuthenticationRequired = 407;

using HtmlViewMessageCallback = bool (*)(const std::string& name, const std::string& data, void* context);
using HtmlViewLoadCompleteCallback = bool (*)(const std::string& url, void* context);
using HtmlViewLoadErrorCallback = bool (*)(int type, const std::string& url, int code, void* context);
using HtmlViewLoadWarningCallback = bool (*)(int type, const std::string& pageUrl, const std::string& resourceUrl,
                                             int code, void* context);

// The creation record of a view. All texts are UTF-8.
struct HtmlViewInitData {
  ui::NativeView parentViewPtr = nullptr;  // the GtkFixed the view is placed in; its size is the view's first size
  std::string initUrl;                     // loaded right after creation; empty: nothing is loaded
  bool showOnInit = true;
  bool enablePrivateBrowsing = true;       // ephemeral website data for this view
  void* callbackContext = nullptr;         // passed back as the last argument of every callback
  HtmlViewMessageCallback messageCallbackFnPtr = nullptr;
  HtmlViewLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  HtmlViewLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  HtmlViewLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
  std::string messageFromNativeFnName = "messageFromNative";
  std::string proxyUserName;  // handed to the proxy store at creation (also when empty)
  std::string proxyPassword;
  std::string originForFileSystem;  // carried; file pages send no Origin of their own here
  std::string headerForServerAuthDialog = "Connecting to {0}";  // carried for a server authentication dialog
  std::string titleForServerAuthDialog = "Morva Installer";
};

}  // namespace QUILUtils::UIUtils
