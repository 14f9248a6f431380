// RecordedHeaders: the response headers a download recorded of the remote file ("ETag", "Last-Modified" at the
// start, "Content-Encoding" of a single stream), its validators taken from them, and the "If-Range" value that
// ranged requests carry: the entity tag when it is a strong one, else Last-Modified (a weak tag cannot validate a
// range), so that a file that changes on the server in the middle of a run answers with the whole new file.
//
// Thread rules: any thread; the headers are guarded by a mutex of their own. Ownership: plain values.
#pragma once

#include <map>
#include <mutex>
#include <string>

inline constexpr char kEtagHeader[] = "ETag";
inline constexpr char kLastModifiedHeader[] = "Last-Modified";
inline constexpr char kContentEncodingHeader[] = "Content-Encoding";
inline constexpr char kIfRangeHeader[] = "If-Range";

// The validators of the remote file.
struct RemoteValidators {
  std::string etag;
  std::string lastModified;
};

class RecordedHeaders {
 public:
  // "" when the header was not recorded.
  std::string get(const std::string& name);
  void set(const std::string& name, const std::string& value);

  RemoteValidators validators();
  // The recorded validators differ from `now` (only those recorded count).
  bool validatorsDiffer(const RemoteValidators& now);
  // The "If-Range" value of a ranged request; "" when no validator can serve.
  std::string ifRangeValue();

 private:
  std::mutex mutex;
  std::map<std::string, std::string> headers;
};
