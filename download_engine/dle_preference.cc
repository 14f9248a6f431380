/*
 * Turns a client's request into the settings a download works from. init applies the preferences,
 * splits the main URL into host, port, path and file name, then lets the request's own file name
 * override the one from the URL. setPreference can also be called alone; it clamps or replaces
 * out-of-range numbers and rebuilds the header list. Log handles share a lock that one thread must
 * not take twice, so a method that keeps a handle may only call helpers that do not log.
 */
#include "download_engine/dle_preference.h"

#include <strings.h>

#include "download_engine/dle_logger.h"
#include "download_engine/mamd_file_manager.h"

namespace {

constexpr char kSchemeSeparator[] = "://";
constexpr char kDefaultUserAgent[] = "Lumera";
constexpr char kDefaultReferer[] = "Morva.referer";
constexpr int64_t kHttpPort = 80;
constexpr int64_t kHttpsPort = 443;
constexpr int64_t kMaxPort = 65535;

// Splits "host[:port]" (an IPv6 host in brackets); false for a port that is not a number in range.
bool SplitHostAndPort(const std::string& authority, std::string& host, std::string& portText) {
  // The last colon starts a port only when it comes after the closing bracket. "[::1]:8080" gives
  // host "[::1]" and port "8080"; in "[::1]" the last colon lies inside the brackets, so there is
  // no port.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  host = authority;
  portText.clear();
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return true;
  host = authority.substr(0, colon);
  portText = authority.substr(colon + 1);
  // Five digits are enough for 65535 and keep std::stol from overflowing; 99999 passes here and
  // fails the range check below. A colon with nothing after it is refused.
  if (portText.empty() || portText.size() > 5) return false;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
  }
  const long value = std::stol(portText);
  return value >= 1 && value <= kMaxPort;
}

// The last component of a URL path, without query and fragment; "" when it is no file name.
std::string FileNameOfPath(const std::string& path) {
  // The query is cut before the last slash is looked for, so "a/b.zip?x=/c" gives "b.zip" and not
  // "c". A path ending in a slash gives an empty name.
  std::string name = path.substr(0, path.find_first_of("?#"));
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name == "." || name == "..") return std::string();
  return name;
}

// An empty name passes, so the caller tests for that separately.
bool IsPlainFileName(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

DLEPreference::DLEPreference() {
  segmentSize = 2097152;
  threadCount = kDefaultThreadCount;
}

bool DLEPreference::setPreference(const DLEPrefStruct& given) {
  // This handle lives until the method returns, so constructCustomHTTPHeaders below must not log.
  auto logger = dleLogger::getCurrentLogger();
  segmentSize = given.segmentSize;
  if (segmentSize < kMinSegmentSize) {
    logger->trace(
        "preference segment size (%d) is less than the minimum value and hence setting the minimum value (%d) now",
        static_cast<int>(given.segmentSize), static_cast<int>(kMinSegmentSize));
    segmentSize = kMinSegmentSize;
  } else if (segmentSize > kMaxSegmentSize) {
    logger->trace(
        "preference segment size (%d) is more than the maximum value and hence setting the maximum value (%d) now",
        static_cast<int>(given.segmentSize), static_cast<int>(kMaxSegmentSize));
    segmentSize = kMaxSegmentSize;
  }
  newAdaptiveAlgorithm = given.newAdaptiveAlgorithm;
  VelquinDownload = given.VelquinDownload;
  tailSegmentsFirst = given.tailSegmentsFirst;
  urlAlreadyEncoded = given.urlAlreadyEncoded;
  chunkSize = given.chunkSize;
  // An out-of-range thread count is handled differently in the two modes: the adaptive one takes
  // its fallback count, the other keeps the count already set.
  if (newAdaptiveAlgorithm) {
    logger->info("Using New Adaptive Algorithm");
    threadCount = (given.threadCount >= 1 && given.threadCount <= kMaxAdaptiveThreadCount)
                      ? given.threadCount
                      : kAdaptiveFallbackThreadCount;
  } else if (given.threadCount >= 1 && given.threadCount <= kMaxThreadCount) {
    threadCount = given.threadCount;
  }
  // An empty credential means "not given": the earlier value stays, so a later call can change a
  // credential but not clear it.
  if (!given.proxyUserName.empty()) proxyUserName = given.proxyUserName;
  if (!given.proxyPassword.empty()) proxyPassword = given.proxyPassword;
  if (!given.serverUserName.empty()) serverUserName = given.serverUserName;
  if (!given.serverPassword.empty()) serverPassword = given.serverPassword;
  startAddress = given.startAddress;
  bytesToDownload = given.bytesToDownload;
  singleStream = given.singleStream;
  noRetryOnSpecificHttpErrors = given.noRetryOnSpecificHttpErrors;
  maxRetryAfterSeconds = given.maxRetryAfterSeconds;
  replaceHeaders = given.replaceHeaders;
  // compression keeps its construction value: the engine always asks for gzip where it may.
  if (replaceHeaders) {
    customHeaders = given.customHeaders;
  } else {
    for (const auto& [name, value] : given.customHeaders) customHeaders[name] = value;
  }
  // Requests read the list and not the map, so it has to be rebuilt after each change of
  // customHeaders.
  constructCustomHTTPHeaders();
  return true;
}

bool DLEPreference::init(const DLEInputStruct* request) {
  if (request == nullptr) return false;
  setPreference(request->preferences);
  // Must run before the file name checks, because it fills finalFileName from the URL and that
  // name is the fallback when the request gives none.
  if (!validateAndSetServerPath(request->serverFullPath)) return false;
  validateAndSetServerPathForHeadCall(request->serverPathForHeadCall);
  if (!request->targetFileName.empty() && !IsPlainFileName(request->targetFileName)) {
    dleLogger::getCurrentLogger()->error("", "target file name is not a plain file name");
    return false;
  }
  if (request->targetFileName.empty() && finalFileName.empty()) {
    dleLogger::getCurrentLogger()->trace(
        "target file name is not specified and no file name is detected in the url passed to PELK - %s",
        request->serverFullPath.c_str());
    return false;
  }
  serverFullPath = request->serverFullPath;
  headUrl = request->serverPathForHeadCall;
  // An empty folder stays empty; adding the slash to it would point at the file system's root.
  targetFolder = request->targetFolder.empty() ? std::string() : request->targetFolder + "/";
  // The request's name wins over the URL's, and the partial name is derived again so that the two
  // stay a pair.
  if (!request->targetFileName.empty()) {
    finalFileName = request->targetFileName;
    partialFileName = finalFileName + kPartialFileExtension;
  }
  resumable = request->resumable;
  adaptiveThreadCount = request->adaptiveThreadCount;
  requestFlag = request->flag;
  userAgent = request->userAgent.empty() ? kDefaultUserAgent : request->userAgent;
  referer = request->referer.empty() ? kDefaultReferer : request->referer;
  return true;
}

bool DLEPreference::validateAndSetServerPath(const std::string& url) {
  auto logger = dleLogger::getCurrentLogger();
  if (url.empty()) {
    logger->error("", "ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  std::string scheme;
  std::string rest = url;
  // A URL without a scheme is accepted and treated as plain http: secure becomes 0 and the port 80
  // unless one is written.
  const size_t separator = url.find(kSchemeSeparator);
  if (separator != std::string::npos) {
    scheme = url.substr(0, separator);
    rest = url.substr(separator + 3);
  }
  const bool isHttps = strcasecmp(scheme.c_str(), "https") == 0;
  if (!scheme.empty() && !isHttps && strcasecmp(scheme.c_str(), "http") != 0) {
    logger->error("", "ERROR: the url's scheme %s is not supported", scheme.c_str());
    return false;
  }
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  std::string portText;
  if (!SplitHostAndPort(authority, host, portText) || host.empty()) {
    logger->error("", "ERROR: the url has no usable host or port");
    return false;
  }
  // The path is kept without its leading slash but with its query. For https and
  // "host:8443/a/b.zip?x=1" the result is path "a/b.zip?x=1", file name "b.zip", secure 1 and port
  // 8443 in place of 443.
  path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  finalFileName = FileNameOfPath(path);
  partialFileName = finalFileName + kPartialFileExtension;
  secure = isHttps ? 1 : 0;
  port = isHttps ? kHttpsPort : kHttpPort;
  if (!portText.empty()) port = std::stol(portText);
  return true;
}

bool DLEPreference::validateAndSetServerPathForHeadCall(const std::string& url) {
  // The separate URL for HEAD calls is optional, so an empty one is a success and headPath keeps
  // its value.
  if (url.empty()) {
    dleLogger::getCurrentLogger()->info("INFO: serverfullpathForHeadCall is empty in input structure of DLE");
    return true;
  }
  dleLogger::getCurrentLogger()->info("INFO: serverfullpathForHeadCall is set in input structure of DLE");
  std::string rest = url;
  const size_t separator = url.find(kSchemeSeparator);
  if (separator != std::string::npos) rest = url.substr(separator + 3);
  const size_t slash = rest.find('/');
  // Only the path is taken from this URL; its scheme, host and port are neither checked nor stored
  // here.
  headPath = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  return true;
}

void DLEPreference::constructCustomHTTPHeaders() {
  headerList.clear();
  for (const auto& [name, value] : customHeaders) headerList.push_back(HTTPHeader{name, value});
}

// Null stands for "no custom headers". Otherwise the pointer leads into this object, and the next
// setPreference clears and refills the list behind it.
const std::vector<HTTPHeader>* DLEPreference::getCustomHTTPHeaders() const {
  return headerList.empty() ? nullptr : &headerList;
}
