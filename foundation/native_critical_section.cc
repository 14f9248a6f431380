/*
 * Chooses between two mutexes by whether the name was empty at construction; the choice never
 * changes, so leave unlocks the mutex that enter locked.
 */
#include "foundation/native_critical_section.h"

namespace QUILUtils {

NativeCriticalSection::NativeCriticalSection(const std::string& name) : name_(name), unnamed_(name.empty()) {}

NativeCriticalSection::~NativeCriticalSection() = default;

void NativeCriticalSection::enter() {
  if (unnamed_) {
    mutex_.lock();
  } else {
    namedLock_.lock();
  }
}

void NativeCriticalSection::leave() {
  if (unnamed_) {
    mutex_.unlock();
  } else {
    namedLock_.unlock();
  }
}

}  // namespace QUILUtils
