// Settings that apply to every web view made from now on: the HTTP proxy tests route the views through.
//
// Thread rules: any thread (guarded).
#pragma once

#include <string>

namespace ui {

// "" means the system's proxy settings.
std::string WebViewTestProxy();
void SetWebViewTestProxy(const std::string& proxyUrl);

}  // namespace ui
