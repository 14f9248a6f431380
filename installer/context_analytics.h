// ContextAnalytics: what the analytics event wrappers read of the installer (InstallerAnalyticsContext): the
// application context's values through the components' view of it (InstallerContext), read when asked. Before the
// view is attached to a context, and after it is detached, every answer is empty.
//
// Thread rules: any thread; every read goes through the view's own lock or the context's copies. Ownership: the
// view belongs to the caller and outlives the analytics context's installation.
#pragma once

#include <memory>

class InstallerAnalyticsContext;
class InstallerContext;

std::shared_ptr<InstallerAnalyticsContext> MakeContextAnalytics(const InstallerContext& context);
