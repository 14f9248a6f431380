/*
 * Keeps the one installed context behind a lock and hands out shared pointers, so a reader goes on
 * with the context it fetched even if another is installed meanwhile.
 */
#include "analytics/installer_analytics_context.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_lock;  // guards g_context
std::shared_ptr<InstallerAnalyticsContext> g_context;

}  // namespace

std::shared_ptr<InstallerAnalyticsContext> SetInstallerAnalyticsContext(
    std::shared_ptr<InstallerAnalyticsContext> context) {
  std::lock_guard<std::mutex> guard(g_lock);
  // After the swap the parameter holds the previous context, which passes to the caller, so it is
  // not destroyed under the lock.
  std::swap(g_context, context);
  return context;
}

std::shared_ptr<const InstallerAnalyticsContext> GetInstallerAnalyticsContext() {
  static const auto kNone = std::make_shared<const InstallerAnalyticsContext>();
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_context) return g_context;
  return kNone;
}
