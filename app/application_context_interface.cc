/*
 * Holds the process-wide context pointer in an atomic, so registering and reading it from
 * different threads is no data race.
 */
#include "app/application_context_interface.h"

#include <atomic>

namespace {

std::atomic<ApplicationContextInterface*> g_context{nullptr};

}  // namespace

ApplicationContextInterface* getRegisteredApplicationContext() { return g_context.load(); }

void registerApplicationContext(ApplicationContextInterface* context) { g_context.store(context); }

quil::AbstractLogger* getRegisteredApplicationLogger() {
  // Loaded once, so the null check and the call use the same pointer.
  ApplicationContextInterface* context = g_context.load();
  return context != nullptr ? context->getLogger() : nullptr;
}
