#include "foundation/application_log_hook.h"

#include <atomic>

namespace QUILUtils {
namespace {

std::atomic<ApplicationLogHookFn> g_hook{nullptr};

}  // namespace

ApplicationLogHookFn ApplicationLogHook() { return g_hook.load(); }

void SetApplicationLogHook(ApplicationLogHookFn hook) { g_hook.store(hook); }

}  // namespace QUILUtils
