#include "foundation/native_thread.h"

#include <cerrno>

namespace QUILUtils {
namespace {

void FreeRecord(void* record) { delete static_cast<NativeThreadData*>(record); }

}  // namespace

void* threadProcHandlerMac(void* record) {
  auto* data = static_cast<NativeThreadData*>(record);
  if (data == nullptr) return nullptr;
  // A cancelled thread still frees its record.
  pthread_cleanup_push(FreeRecord, data);
  if (data->function != nullptr) data->function(data->argument);
  pthread_cleanup_pop(1);
  return nullptr;
}

NativeThread::NativeThread(bool detached) : detached_(detached) {}

NativeThread::~NativeThread() = default;

bool NativeThread::createNativeThread(NativeThreadFunction function, void* argument, pthread_t* threadId) {
  if (function == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  auto* record = new NativeThreadData(function, argument);
  pthread_t thread{};
  const int rc = pthread_create(&thread, &attributes, threadProcHandlerMac, record);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete record;
    return false;
  }
  handle_ = thread;
  if (threadId != nullptr) *threadId = thread;
  return true;
}

bool NativeThread::waitForFinish(int* error, bool cancel) {
  if (handle_ == pthread_t{}) return false;
  // A detached thread may already be gone and its id reused: neither join nor cancel it.
  if (detached_) {
    if (error != nullptr) *error = EINVAL;
    return false;
  }
  if (cancel && pthread_cancel(handle_) == 0) {
    // Not waited for, but reaped by the system once the cancellation has taken effect.
    pthread_detach(handle_);
    handle_ = pthread_t{};
    return true;
  }
  const int rc = pthread_join(handle_, nullptr);
  if (error != nullptr) *error = rc;
  if (rc != 0) return false;
  handle_ = pthread_t{};
  return true;
}

}  // namespace QUILUtils
