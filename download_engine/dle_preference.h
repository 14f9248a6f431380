// DLEPreference: a client's request and preferences turned into the values the engine works with: clamped segment
// size and thread count, the parsed URL (scheme, host, port, path), the final and partial file names, the user
// agent, and the custom request headers as a ready list.
//
// URLs: the scheme is compared without case; none means http; any scheme but http and https is refused. The host
// must not be empty; a port, when given, must be a number from 1 to 65535 (an IPv6 host is written in brackets).
// The file name taken from the URL is the last component of its path without query and fragment; "." and ".."
// are no file names, and a client's target file name must be a plain name (no "/").
//
// Thread rules: set up on one thread (init, setPreference) before the download's threads read it. Ownership:
// plain members.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download_engine/dle_records.h"
#include "download_engine/http_header.h"

class DLEPreference : public DLEPrefStruct {
 public:
  static constexpr uint64_t kMinSegmentSize = 65536;
  static constexpr uint64_t kMaxSegmentSize = 4194304;
  static constexpr uint64_t kDefaultThreadCount = 12;
  static constexpr uint64_t kMaxThreadCount = 15;
  static constexpr uint64_t kMaxAdaptiveThreadCount = 50;
  static constexpr uint64_t kAdaptiveFallbackThreadCount = 40;

  DLEPreference();

  // Applies preferences; always true.
  bool setPreference(const DLEPrefStruct& preferences);
  // Applies the request; false when the URL cannot be used or no file name results.
  bool init(const DLEInputStruct* request);
  bool validateAndSetServerPath(const std::string& url);
  bool validateAndSetServerPathForHeadCall(const std::string& url);
  void constructCustomHTTPHeaders();
  // The header list; null when there are no custom headers.
  const std::vector<HTTPHeader>* getCustomHTTPHeaders() const;

  std::string targetFolder;  // the request's folder + "/", or empty
  std::string partialFileName;
  std::string finalFileName;
  std::string serverFullPath;
  std::string host;
  std::string path;  // without its leading "/"
  std::string headUrl;
  std::string headPath;
  std::string userAgent;
  std::string referer;
  int64_t port = 80;
  int32_t secure = 0;
  bool resumable = true;
  bool adaptiveThreadCount = true;
  // One plain GET for the whole file in this run: the client asked for it (DLEPrefStruct::singleStream) or the
  // server refuses ranges or gives no size.
  bool singleStreamInEffect = false;
  bool startedAfresh = true;
  bool runNoRetryOnSpecificHttpErrors = false;
  bool requestFlag = false;

 private:
  std::vector<HTTPHeader> headerList;
};
