// DownloadIntercepts: the client's intercepts registered on one download, by intercept type in registration
// order, and the calls of one type's objects (stopping after one that answers IDleIntercept::kStopCalls).
//
// Thread rules: any thread; the map is guarded by the intercept lock (a DLELock), which is held while the objects
// run. Ownership: the intercept objects stay the client's.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "download_engine/dle_lock.h"
#include "download_engine/dle_records.h"

class DownloadIntercepts {
 public:
  // False (nothing registered) for a null object.
  bool add(int32_t type, IDleIntercept* object);
  // The last object's result; 0 when none is registered for the type.
  int32_t call(int32_t type, const void* data, uint64_t size);

 private:
  DLELock interceptLock;
  std::map<int32_t, std::vector<IDleIntercept*>> intercepts;
};
