/*
 * Holds the process's one services pointer in an atomic, null until one is set.
 */
#include "installer/application_services.h"

#include <atomic>

namespace {

std::atomic<ApplicationServices*> g_services{nullptr};

}  // namespace

ApplicationServices* GetApplicationServices() { return g_services.load(); }

void SetApplicationServices(ApplicationServices* services) { g_services.store(services); }
