/*
 * Builds an event from a flag, a mutex and a condition variable and hands it out as an untyped
 * pointer. The EventUtils functions check that pointer for null and pass the call on to
 * QUILEventsIntl, where setting, resetting and waiting change the flag under the mutex. The flag,
 * not the wake-up, decides whether a wait ends as signalled, so a signal sent before the wait is
 * not lost. CreateEvnt must come first and DestroyEvent last.
 */
#include "foundation/event_utils.h"

#include <cerrno>
#include <ctime>
#include <new>

#include "foundation/log_route.h"

namespace QUILUtils {
namespace {

constexpr char kEventsTag[] = "QUILEvents";
constexpr char kEventsIntlTag[] = "QUILEventsIntl";

constexpr int kSignalled = 0;
constexpr int kTimedOut = 1;
constexpr int kWaitError = 2;

timespec DeadlineAfter(long long milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(milliseconds / 1000);
  // The remainder is below one second, so one carry is enough: 1500 ms after 10 s and 900000000 ns
  // gives 11 s and 1400000000 ns, carried to 12 s and 400000000 ns.
  long nanoseconds = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  if (nanoseconds >= 1000000000L) {
    deadline.tv_sec += 1;
    nanoseconds -= 1000000000L;
  }
  deadline.tv_nsec = nanoseconds;
  return deadline;
}

}  // namespace

int QUILEventsIntl::CreateEvntIntl() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) {
    LogMessage(nullptr, quil::QUIL_LOG_ERROR, kEventsIntlTag, "Failed to initialise the Mutex");
    return rc;
  }
  pthread_condattr_t attributes;
  rc = pthread_condattr_init(&attributes);
  if (rc == 0) {
    // Time-outs are measured on the monotonic clock, so changing the wall clock does not stretch or cut them.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (rc != 0) {
    LogMessage(nullptr, quil::QUIL_LOG_ERROR, kEventsIntlTag, "Failed to initialise the Condition Variable");
    pthread_mutex_destroy(&mutex_);
    return rc;
  }
  return 0;
}

void QUILEventsIntl::ResetEvntIntl() {
  pthread_mutex_lock(&mutex_);
  notSignalled_ = true;
  pthread_mutex_unlock(&mutex_);
}

void QUILEventsIntl::SetEvntIntl() {
  pthread_mutex_lock(&mutex_);
  notSignalled_ = false;
  // Waking one waiter is enough, since the first to see the flag takes the signal.
  pthread_cond_signal(&condition_);
  pthread_mutex_unlock(&mutex_);
}

int QUILEventsIntl::WaitforEvntIntl(long long milliseconds) {
  // Below -1 is no valid time-out.
  if (milliseconds < -1) return kWaitError;
  pthread_mutex_lock(&mutex_);
  int result = kSignalled;
  if (milliseconds == -1) {
    // A wait may wake without a signal, so the flag is checked again each time.
    while (notSignalled_) {
      const int rc = pthread_cond_wait(&condition_, &mutex_);
      if (rc != 0) {
        result = kWaitError;
        break;
      }
    }
  } else {
    // One deadline for the whole wait: a wake-up that finds the signal taken by another waiter waits only for the
    // time that is left.
    const timespec deadline = DeadlineAfter(milliseconds);
    while (notSignalled_) {
      const int rc = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
      if (rc == ETIMEDOUT) {
        // The mutex is held again here, so a signal that came in along with the time-out still
        // counts.
        result = notSignalled_ ? kTimedOut : kSignalled;
        break;
      }
      if (rc != 0) {
        result = kWaitError;
        break;
      }
    }
  }
  // Whatever the outcome, the event is reset on the way out, still under the mutex.
  notSignalled_ = true;
  pthread_mutex_unlock(&mutex_);
  return result;
}

void QUILEventsIntl::CloseHandleIntl() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

namespace EventUtils {

void* CreateEvnt() {
  auto* event = new (std::nothrow) QUILEventsIntl();
  if (event == nullptr || event->CreateEvntIntl() != 0) {
    // CreateEvntIntl has already released what it had set up, so only the object is freed.
    delete event;
    LogMessage(nullptr, quil::QUIL_LOG_WARN, kEventsTag, "Failed in CreateEvnt");
    return nullptr;
  }
  // A new object's flag reads as signalled; without this reset the first wait would return at
  // once.
  event->ResetEvntIntl();
  return event;
}

void SetEvnt(void* event) {
  if (event == nullptr) {
    LogMessage(nullptr, quil::QUIL_LOG_ERROR, kEventsTag, "NULL QUIL_Event_t object passed in SetEvnt ");
    return;
  }
  static_cast<QUILEventsIntl*>(event)->SetEvntIntl();
}

int WaitforEvent(void* event, long long milliseconds) {
  if (event == nullptr) {
    LogMessage(nullptr, quil::QUIL_LOG_ERROR, kEventsTag, "NULL QUIL_Event_t object passed in WaitforEvent ");
    return kWaitError;
  }
  return static_cast<QUILEventsIntl*>(event)->WaitforEvntIntl(milliseconds);
}

int DestroyEvent(void* event) {
  if (event == nullptr) {
    LogMessage(nullptr, quil::QUIL_LOG_ERROR, kEventsTag, "NULL QUIL_Event_t object passed in DestroyEvent ");
    return -1;
  }
  auto* intl = static_cast<QUILEventsIntl*>(event);
  // The condition and the mutex live inside the object, so they must go before its memory does.
  intl->CloseHandleIntl();
  delete intl;
  return 0;
}

}  // namespace EventUtils
}  // namespace QUILUtils
