/*
 * Keeps one process-wide proxy string behind a mutex; readers get a copy, so no reference to it
 * outlives the lock.
 */
#include "ui/internal/web_view_settings.h"

#include <mutex>

namespace ui {
namespace {

std::mutex g_mutex;
std::string g_testProxy;  // guarded by g_mutex

}  // namespace

std::string WebViewTestProxy() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_testProxy;
}

void SetWebViewTestProxy(const std::string& proxyUrl) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_testProxy = proxyUrl;
}

}  // namespace ui
