/*
 * Wraps one default pthread mutex that lives exactly as long as its object; a thread calling
 * acquireLock twice without freeLock blocks itself.
 */
#include "foundation/quil_native_lock.h"

namespace QUIL_NativeLock {

NativeLock::NativeLock() { pthread_mutex_init(&mutex, nullptr); }
NativeLock::~NativeLock() { pthread_mutex_destroy(&mutex); }
void NativeLock::acquireLock() { pthread_mutex_lock(&mutex); }
void NativeLock::freeLock() { pthread_mutex_unlock(&mutex); }

}  // namespace QUIL_NativeLock
