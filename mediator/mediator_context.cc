/*
 * Holds one process-wide context pointer, not owned, in an atomic so that threads can register and
 * read it without a lock.
 */
#include "mediator/mediator_context.h"

#include <atomic>

namespace {

std::atomic<MediatorContext*> registeredContext{nullptr};

}  // namespace

MediatorContext* RegisteredMediatorContext() { return registeredContext.load(); }

void RegisterMediatorContext(MediatorContext* context) { registeredContext.store(context); }
