/*
 * Stores response headers under one mutex and derives the remote file's validators from them.
 */
#include "download_engine/recorded_headers.h"

namespace {

bool IsStrongEtag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

}  // namespace

std::string RecordedHeaders::get(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex);
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

void RecordedHeaders::set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(mutex);
  headers[name] = value;
}

// get takes the mutex itself, so it must not be held here: std::mutex is not recursive.
RemoteValidators RecordedHeaders::validators() { return RemoteValidators{get(kEtagHeader), get(kLastModifiedHeader)}; }

bool RecordedHeaders::validatorsDiffer(const RemoteValidators& now) {
  const RemoteValidators recorded = validators();
  // A tag that appears where none was recorded is a difference too, whereas Last-Modified counts
  // only when recorded.
  if (now.etag != recorded.etag) return true;
  return !recorded.lastModified.empty() && now.lastModified != recorded.lastModified;
}

std::string RecordedHeaders::ifRangeValue() {
  const RemoteValidators recorded = validators();
  return IsStrongEtag(recorded.etag) ? recorded.etag : recorded.lastModified;
}
