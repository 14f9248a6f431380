/*
 * Files client objects under their type and runs those of one type in turn, handing back the
 * result of the last one run.
 */
#include "download_engine/download_intercepts.h"

bool DownloadIntercepts::add(int32_t type, IDleIntercept* object) {
  if (object == nullptr) return false;
  DLELockGuard guard(interceptLock);
  intercepts[type].push_back(object);
  return true;
}

int32_t DownloadIntercepts::call(int32_t type, const void* data, uint64_t size) {
  DLELockGuard guard(interceptLock);
  // Looked up with find, since indexing would add an empty entry.
  auto it = intercepts.find(type);
  if (it == intercepts.end()) return 0;
  int32_t result = 0;
  for (IDleIntercept* object : it->second) {
    result = object->execute(static_cast<IDleIntercept::InterceptType>(type), data, size);
    if (result == IDleIntercept::kStopCalls) break;
  }
  return result;
}
