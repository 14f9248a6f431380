// A function started on a POSIX thread and later joined or cancelled.
//
// Thread rules: a NativeThread object is not guarded; one owner starts, waits for and destroys it. The destructor
// neither joins nor cancels: the owner calls waitForFinish first for a joinable thread.
// Ownership: the start record (NativeThreadData) belongs to the new thread, which frees it when the function
// returns or the thread is cancelled.
#pragma once

#include <pthread.h>

namespace QUILUtils {

using NativeThreadFunction = void (*)(void*);

// Start record handed to the new thread.
struct NativeThreadData {
  NativeThreadFunction function = nullptr;
  void* argument = nullptr;
  NativeThreadData(NativeThreadFunction f, void* a) : function(f), argument(a) {}
  ~NativeThreadData() {
    function = nullptr;
    argument = nullptr;
  }
};

// Thread entry: runs the record's function with its argument, then frees the record.
void* threadProcHandlerMac(void* record);

class NativeThread {
 public:
  explicit NativeThread(bool detached = false);
  ~NativeThread();
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Starts `function(argument)`; false for a null function or when the thread cannot be created (handle unchanged).
  bool createNativeThread(NativeThreadFunction function, void* argument, pthread_t* threadId = nullptr);

  // Joins the thread (or, with cancel, requests its cancellation and returns at once). False with no thread, and
  // for a detached thread, which cannot be joined (EINVAL in `error`).
  bool waitForFinish(int* error = nullptr, bool cancel = false);

  pthread_t getHandle() const { return handle_; }

 private:
  pthread_t handle_{};
  bool detached_;
};

}  // namespace QUILUtils
