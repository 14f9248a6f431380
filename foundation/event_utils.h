// Auto-reset events behind opaque handles.
//
// One SetEvnt releases at most one wait; a SetEvnt with nobody waiting is remembered until the next wait, and
// several before a wait count as one. A wait returns 0 when signalled, 1 on time-out, 2 on error.
//
// Thread rules: SetEvnt and WaitforEvent may be called from any threads at once; they serialise on the event's
// mutex. Ownership: the creator owns a handle until DestroyEvent, which nobody may call while a thread waits.
#pragma once

#include <pthread.h>

namespace QUILUtils {

class QUILEventsIntl {
 public:
  QUILEventsIntl() = default;
  ~QUILEventsIntl() = default;

  // 0 when the mutex and condition were initialised, else the failing POSIX error code.
  int CreateEvntIntl();
  void ResetEvntIntl();
  void SetEvntIntl();
  // Time-out in milliseconds, -1 for none.
  int WaitforEvntIntl(long long milliseconds);
  void CloseHandleIntl();

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  bool notSignalled_ = false;  // guarded by mutex_
};

namespace EventUtils {

void* CreateEvnt();
void SetEvnt(void* event);
int WaitforEvent(void* event, long long milliseconds);
int DestroyEvent(void* event);

}  // namespace EventUtils
}  // namespace QUILUtils
