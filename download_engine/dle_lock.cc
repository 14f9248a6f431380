/*
 * Wraps the pthread mutex calls and treats an unexpected result as fatal through Fail. The made
 * flag ties creation to destruction, so init and deleteLock can be repeated without harm.
 */
#include "download_engine/dle_lock.h"

#include <cerrno>
#include <cstdlib>

#include "download_engine/dle_logger.h"

namespace {

[[noreturn]] void Fail(const char* message, int exitCode) {
  dleLogger::getCurrentLogger()->error("", "%s", message);
  // The parent process sees only the low 8 bits: -21 arrives as 235, -24 as 232.
  std::exit(exitCode);
}

}  // namespace

DLELock::DLELock() { init(); }

DLELock::~DLELock() { deleteLock(); }

void DLELock::init() {
  if (made) return;
  if (pthread_mutex_init(&mutex, nullptr) != 0) Fail("Error initializing mutex", -21);
  made = true;
}

void DLELock::acquireLock() {
  if (pthread_mutex_lock(&mutex) != 0) Fail("Error acquiring mutex", -22);
}

bool DLELock::tryAcquireLock() {
  const int result = pthread_mutex_trylock(&mutex);
  // A held lock is a normal answer here, not a failure.
  if (result == EBUSY) return false;
  if (result != 0) Fail("Error acquiring mutex", -22);
  return true;
}

void DLELock::freeLock() {
  if (pthread_mutex_unlock(&mutex) != 0) Fail("Error releasing mutex", -23);
}

void DLELock::deleteLock() {
  if (!made) return;
  if (pthread_mutex_destroy(&mutex) != 0) Fail("Error deleting mutex", -24);
  made = false;
}
