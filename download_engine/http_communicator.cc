/*
 * Runs the HTTP exchanges of a download over platform::HttpStream: HEAD requests for the size, a
 * two-byte range probe, and ranged or open-ended GETs read piece by piece. sendRequest replaces
 * the current stream and clears the response state; the head is then parsed into responseHeaders
 * and statusCode, with a proxy's 407 answered by a re-send with credentials first. Failures are
 * mapped into currentError, which callers fetch as an error packet. One of the two init...Download
 * calls must come before downloadRemainingData. The stream pointer is guarded by streamMutex and
 * used through shared copies, so another thread can cancel or wake a blocked read.
 */
#include "download_engine/http_communicator.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "download_engine/dle_error_handler.h"
#include "download_engine/dle_logger.h"
#include "download_engine/dle_utilities.h"
#include "foundation/native_critical_section.h"
#include "platform/url_parts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kProxyAuthenticationStatus = 407;
constexpr char kUnknownErrorText[] = "An unknown error has occured.";

// The probes' read buffer (the size of the head a HEAD request may bring along is not bounded by it).
constexpr uint64_t kProbeBufferBytes = 4096;
// The library's receive buffer for body reads, per transfer: larger pieces per read than its default, yet small
// enough to stay in the core's cache between the socket read and the copy into the segment.
constexpr size_t kReceiveBufferBytes = 128 * 1024;

// Created on first use and kept for the life of the process, so a thread still running at exit
// does not meet a destroyed section.
QUILUtils::NativeCriticalSection& NtlmSection() {
  static QUILUtils::NativeCriticalSection* section = new QUILUtils::NativeCriticalSection(kNtlmCriticalSectionName);
  return *section;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// Escapes what a URL cannot hold and keeps everything else, escapes included.
std::string NormaliseUrl(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
    // A percent sign stays when two hex digits follow it, so "%2F" passes unchanged, while "%zz"
    // becomes "%25zz" and a trailing "%4" becomes "%254".
    if (c == '%') escape = !(i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]));
    // A zero byte falls under the control character test above but is copied through as it is.
    if (escape && c != 0) {
      out += '%';
      // High half first, then low half: byte 0xC3 becomes "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The system's text for a POSIX code of the mapping (macOS numbers).
std::string PosixText(int64_t code) {
  struct Entry {
    int64_t code;
    int linuxErrno;
  };
  // The mapping's numbers need not match the local errno values, so handing the code straight to
  // strerror could give the text of another error. Each entry pairs the code with the local
  // constant; a code not listed is reported by its number.
  static constexpr Entry kCodes[] = {{platform::StreamErrorCode::kPosixConnectionRefused, ECONNREFUSED},
                                     {platform::StreamErrorCode::kPosixTimedOut, ETIMEDOUT},
                                     {platform::StreamErrorCode::kPosixHostUnreachable, EHOSTUNREACH},
                                     {platform::StreamErrorCode::kPosixConnectionReset, ECONNRESET},
                                     {52, ENETRESET}};
  for (const Entry& entry : kCodes) {
    if (entry.code == code) return std::strerror(entry.linuxErrno);
  }
  return "Unknown error " + std::to_string(code);
}

// A decimal length (Content-Length, a port), blanks around it allowed; absent or unparsable reads 0.
uint64_t ParseLength(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return 0;
  const size_t end = text.find_last_not_of(" \t");
  uint64_t value = 0;
  // Only the part between the blanks is parsed: for " 120 " start is 1 and end is 3, so three
  // characters are read and the result is 120.
  return dleUtilities::getInt64FromString(text.data() + start, end - start + 1, value) ? value : 0;
}

// Retry-After in whole seconds (blanks around allowed); an HTTP-date or anything else reads 0.
int64_t RetryAfterSeconds(const std::string& value) {
  const uint64_t seconds = ParseLength(value);
  // A number above INT64_MAX would turn negative in the cast, so it reads 0 as well.
  return seconds > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(seconds);
}

// The proxy the snapshot names for the URL's scheme; none = direct.
platform::HttpProxy ProxyFor(const std::shared_ptr<ProxyManager>& manager, bool secure) {
  platform::HttpProxy proxy;
  if (!manager) return proxy;
  // One dictionary serves all the lookups below, so the switch, the host and the port belong to
  // the same settings even if the manager's change meanwhile.
  ProxyManager::Dictionary dictionary = manager->gProxyDict();
  if (!dictionary) return proxy;
  auto value = [&](const char* key) {
    auto it = dictionary->find(key);
    return it == dictionary->end() ? std::string() : it->second;
  };
  // The scheme picks the set of keys, and any switch value other than "1", a missing one included,
  // leaves the default proxy object, which means a direct connection.
  if (value(secure ? platform::kProxyHTTPSEnable : platform::kProxyHTTPEnable) != "1") return proxy;
  proxy.host = value(secure ? platform::kProxyHTTPSProxy : platform::kProxyHTTPProxy);
  proxy.port = static_cast<int>(ParseLength(value(secure ? platform::kProxyHTTPSPort : platform::kProxyHTTPPort)));
  return proxy;
}

}  // namespace

HttpCommunicator::HttpCommunicator(DLEGlobalSessionsContainer* sessionsContainer, DLEPreference* preference)
    : timings(CurrentDleTimings()) {
  init(sessionsContainer, preference);
}

HttpCommunicator::~HttpCommunicator() { closeStream(); }

// Called by the constructor, and needed again after cancelCurrentDownload, which clears
// initialised. While the object is initialised a further call returns at once and ignores its
// arguments. Otherwise it drops a leftover stream, clears the cancel flag and copies host and
// path, which getUrlNativeString uses when it is given empty names.
bool HttpCommunicator::init(DLEGlobalSessionsContainer* sessionsContainer, DLEPreference* preference) {
  if (initialised) return true;
  sessions = sessionsContainer;
  preferences = preference;
  closeStream();
  currentRequest.reset();
  downloadStarted = false;
  cancelled = false;
  if (preferences != nullptr) {
    host = preferences->host;
    path = preferences->path;
  }
  initialised = true;
  return true;
}

// Builds the address from the preferences' scheme and port. The scheme's own port is left out:
// https with 443 adds nothing, https with 8443 adds ":8443". The path is joined with a slash put
// in here, so it is expected without a leading one. Without preferences the result is empty, which
// parseHeadersAndSaveCookies refuses.
std::string HttpCommunicator::getUrlNativeString(const std::string& hostName, const std::string& pathName,
                                                 bool withPort) const {
  if (preferences == nullptr) return {};
  const bool secure = preferences->secure != 0;
  std::string url = secure ? "https://" : "http://";
  url += hostName.empty() ? host : hostName;
  if (withPort && !((!secure && preferences->port == 80) || (secure && preferences->port == 443))) {
    url += ":" + std::to_string(preferences->port);
  }
  url += "/" + (pathName.empty() ? path : pathName);
  return preferences->urlAlreadyEncoded ? url : NormaliseUrl(url);
}

std::string HttpCommunicator::getUrl() const { return getUrlNativeString({}, {}, true); }

std::shared_ptr<platform::HttpStream> HttpCommunicator::currentStream() {
  std::lock_guard<std::mutex> guard(streamMutex);
  return stream;
}

// The pointer is taken out under the mutex but closed outside it, so a slow close does not hold up
// another thread in currentStream. With no stream this does nothing, which lets callers use it
// freely before each new request.
void HttpCommunicator::closeStream() {
  std::shared_ptr<platform::HttpStream> old;
  {
    std::lock_guard<std::mutex> guard(streamMutex);
    old.swap(stream);
  }
  if (old) old->Close();
}

// The current stream is closed before the idle connections are dropped. Clearing downloadStarted
// makes the next initHttpDownload or initIndefiniteHttpDownload send a request of its own. It has
// to run on the thread whose connections are meant.
bool HttpCommunicator::closeThreadConnections() {
  closeStream();
  downloadStarted = false;
  return platform::DropIdleConnectionsOfThisThread();
}

// The range comes first and the custom headers after it. sendRequest lets a later header replace
// an earlier one of the same name, so this order also decides which value is sent.
std::vector<HTTPHeader> HttpCommunicator::requestHeaders(const HTTPHeader* range) const {
  std::vector<HTTPHeader> headers;
  if (range != nullptr) headers.push_back(*range);
  if (preferences != nullptr) {
    if (const std::vector<HTTPHeader>* custom = preferences->getCustomHTTPHeaders()) {
      headers.insert(headers.end(), custom->begin(), custom->end());
    }
  }
  return headers;
}

bool HttpCommunicator::sendRequest(const std::string& url, const std::string& method, bool addCookies,
                                   bool autoRedirect, const std::vector<HTTPHeader>& headers, bool asynchronous) {
  (void)asynchronous;  // every transfer is driven by the reading thread
  auto request = std::make_unique<platform::HttpStreamRequest>();
  request->url = url;
  request->method = method;
  // Stored cookies for the URL go out with every request (addCookies): the shared cookie store adds them.
  (void)addCookies;
  // Keeps one header per name, compared without case. A custom "user-agent" therefore replaces the
  // value set just below, while the spelling "User-Agent" stays.
  auto setHeader = [&](const std::string& name, const std::string& value) {
    for (auto& [present, old] : request->headers) {
      if (EqualNoCase(present, name)) {
        old = value;
        return;
      }
    }
    request->headers.emplace_back(name, value);
  };
  setHeader("User-Agent", preferences->userAgent);
  for (const HTTPHeader& header : headers) setHeader(header.name, header.value);
  request->followRedirects = autoRedirect;
  request->proxy = ProxyFor(sessions != nullptr ? sessions->getProxyManager() : nullptr,
                            platform::UrlScheme(url) == "https");
  request->receiveBufferBytes = kReceiveBufferBytes;
  request->connectTimeout = timings.connectTimeout;

  auto opened = std::make_shared<platform::HttpStream>();
  {
    std::lock_guard<std::mutex> guard(streamMutex);
    stream = opened;
  }
  // Without this reset, headers of the previous response could answer getResponseHeader, and its
  // Retry-After could end up in an error of the new transfer.
  responseHeaders.clear();
  headersParsed = false;
  credentialsApplied = false;
  authExamined = false;
  statusCode = 0;
  // The request is kept after sending because checkForAuthFailAndResendRequest opens it a second
  // time with credentials added.
  currentRequest = std::move(request);
  // A failed open is recorded in currentError but the function still returns true; callers go on
  // to waitForHead or to the first read. A cancelled open records no error.
  if (!opened->Open(*currentRequest) && !opened->cancelled()) {
    const platform::StreamFailure& failure = opened->Failure();
    handleError(failure.domain, failure.code, failure.text);
  }
  return true;
}

bool HttpCommunicator::waitForHead() {
  std::shared_ptr<platform::HttpStream> current = currentStream();
  if (!current) return false;
  if (current->WaitForHead(timings.pumpSlice, timings.headSlicesPerCall)) return true;
  // A cancel is recognised before the failure is looked at, so it does not leave an error in
  // currentError.
  if (current->cancelled()) return false;
  const platform::StreamFailure& failure = current->Failure();
  if (failure.domain != platform::StreamErrorDomain::kNone) {
    handleError(failure.domain, failure.code, failure.text);
  } else {
    // Nothing came back in time.
    handleError(platform::StreamErrorDomain::kPosix, platform::StreamErrorCode::kPosixTimedOut);
  }
  return false;
}

// Asks with a HEAD request, on headPath when the preferences name one. The result is true once a
// good head has arrived; a missing or unreadable Content-Length then still gives size 0, so a
// caller must not take 0 for a known empty file. The stream stays open on return, which
// checkByteRangeAcceptanceByServer uses as the sign that response headers are at hand.
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  size = 0;
  if (!initialised) {
    setCurrentError(INTERNAL_ERROR_NOT_INITIALISED, 0, "");
    return false;
  }
  closeStream();
  std::string url = getUrlNativeString({}, {}, true);
  if (!preferences->headPath.empty()) {
    url = getUrlNativeString(preferences->host, preferences->headPath, true);
    dleLogger::getCurrentLogger()->info("setting head call url as %s", url.c_str());
  }
  sendRequest(url, "HEAD", true, true, requestHeaders(nullptr), false);
  if (!waitForHead()) return false;
  uint64_t unused = 0;
  // The result is not needed here: when the proxy's refusal could not be answered the stream has
  // been closed, and the parse below then returns false by itself.
  checkAuthFailAndRetry(nullptr, 0, unused);
  if (!parseHeadersAndSaveCookies(getUrl())) return false;
  std::string length;
  getResponseHeader("Content-Length", length);
  size = ParseLength(length);
  std::string cookie;
  getResponseHeader("Set-Cookie", cookie);
  if (sessions != nullptr) sessions->setCookie(cookie);
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& requestPath, const std::string&, const std::string&,
                                            bool) {
  if (!initialised) {
    setCurrentError(INTERNAL_ERROR_NOT_INITIALISED, 0, "");
    return false;
  }
  closeStream();
  sendRequest(getUrlNativeString(preferences->host, requestPath, true), "HEAD", true, true, requestHeaders(nullptr),
              false);
  if (!waitForHead()) return false;
  uint64_t unused = 0;
  if (!checkAuthFailAndRetry(nullptr, 0, unused)) return false;
  // An error status is accepted as long as headers came with it, because
  // parseHeadersAndSaveCookies stores them before it judges the status. In that case the call
  // returns true although currentError has been set.
  if (!parseHeadersAndSaveCookies(getUrl()) && responseHeaders.empty()) return false;
  std::string cookie;
  getResponseHeader("Set-Cookie", cookie);
  if (sessions != nullptr) sessions->setCookie(cookie);
  return true;
}

// Finds out by trial whether ranges work: it requests the file's last two bytes and accepts only a
// 206 with a Content-Length of 2. Accept-Ranges is logged but has no say. A false result means the
// download should use a single stream; it covers a wrong answer, an error that is not retried, a
// stall and used-up retries alike.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool sendHeadAgain) {
  auto log = [] { return dleLogger::getCurrentLogger(); };
  if (sendHeadAgain || !currentStream()) {
    log()->trace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& headPath = preferences->headPath.empty() ? preferences->path : preferences->headPath;
    if (!createAndSendRequest(headPath)) {
      log()->error("", "Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", acceptRanges);
  log()->trace(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the Firewall/Proxy is there in "
      "network",
      acceptRanges.c_str());
  // For a size of 0 or 1 the unsigned fileSize - 2 below would wrap to a huge offset, so such
  // files skip the probe.
  if (fileSize < 2) {
    log()->trace("Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is supported");
    return true;
  }
  const Clock::time_point start = Clock::now();
  int errors = 0;
  auto fallBack = [&] {
    log()->trace("TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single stream.");
    // The probe leaves no half-read transfer behind.
    closeStream();
    downloadStarted = false;
    return false;
  };
  while (true) {
    // Each attempt sends its own request (a retry on the failed transfer would only read its error again).
    downloadStarted = false;
    // The end of a range is inclusive: a size of 1000 asks for bytes 998-999. A server that
    // ignores the range typically answers 200 with Content-Length 1000 and fails the test at the
    // end.
    bool started = initHttpDownload(fileSize - 2, fileSize - 1);
    log()->trace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d", started ? 1 : 0);
    // Room for one byte is enough. downloadRemainingData reports a nonzero length only after it
    // has parsed the head, and the head is what decides.
    unsigned char byte = 0;
    uint64_t length = 0;
    int32_t result = downloadRemainingData(&byte, length, false, 1);
    log()->trace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d", result);
    // Taken anew for each attempt, so probeStall limits a single wait, while probeTries and
    // probeWindow limit the attempts together.
    const Clock::time_point waitStart = Clock::now();
    while (result == HTTP_MORE_DATA_AVAILABLE && length == 0) {
      log()->trace(
          "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from http read stream. Waiting "
          "for data");
      if (Clock::now() - waitStart >= timings.probeStall) {
        log()->error("", "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the loop.");
        log()->trace("Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling back to single "
                     "stream.");
        closeStream();
        downloadStarted = false;
        return false;
      }
      // The pause only waits for the two bytes: it ends once one is in the connection.
      waitForBody(1, timings.probePoll);
      result = downloadRemainingData(&byte, length, false, 1);
    }
    if (result == kReadFailed || result == kReadNotInitialised) {
      log()->trace("Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      // Each error is judged by a new handler; the limits on repeating are kept here, by errors
      // and start.
      DLEErrorHandler handler(timings);
      InternalErrorPacket packet = getCurrentErrorPacket();
      if (handler.processErrorPacket(packet) != DLERecoveryAction::kRetry) {
        log()->info("Unknown error occurred in 2byte call. Breaking from loop");
        return fallBack();
      }
      log()->warn("",
                  "Byte-Range Call: some intermittent error while fetching remote file size. Retrying now. Error code "
                  "is %d and error type is %d",
                  static_cast<int>(packet.code), packet.type);
      std::this_thread::sleep_for(timings.probeRetrySleep);
      ++errors;
      const auto elapsed = Clock::now() - start;
      // The pause is already part of the elapsed time. The failed attempt that reaches probeTries
      // is not repeated: were it 3, there would be two retries.
      if (errors >= timings.probeTries || elapsed >= timings.probeWindow) {
        log()->warn("", "Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is %d",
                    errors, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()));
        return fallBack();
      }
      continue;
    }
    if (started) break;
  }
  std::string length;
  getResponseHeader("Content-Length", length);
  // The second byte may still be unread, so the transfer is given up. Headers and status were
  // copied out of the stream and stay valid after it is closed.
  closeStream();
  downloadStarted = false;
  const std::string status = std::to_string(static_cast<unsigned long>(statusCode));
  // Both values are compared as text. A 200 with the whole file fails, and so does a 206 with
  // another length.
  if (status == "206" && length == "2") return true;
  log()->warn("", "Status Code: %s and Content-Length: %s does not match the criteria of byte range acceptance by "
              "server",
              status.c_str(), length.c_str());
  return false;
}

// Opens a GET for the bytes from start to end, both included. While downloadStarted is set it
// returns true and sends nothing, whatever range is named, and a completed read does not clear the
// flag; closeThreadConnections does. True means that a request was made, not that the server
// accepted it: that shows in downloadRemainingData.
bool HttpCommunicator::initHttpDownload(uint64_t start, uint64_t end) {
  readInProgress = false;
  if (!initialised) {
    setCurrentError(INTERNAL_ERROR_NOT_INITIALISED, 0, "");
    return false;
  }
  if (downloadStarted) return true;
  HTTPHeader range = getRangeHeader(start, end);
  std::vector<HTTPHeader> headers = requestHeaders(&range);
  closeStream();
  sendRequest(getUrlNativeString({}, {}, true), "GET", true, true, headers, true);
  downloadStarted = true;
  startOffset = start;
  return true;
}

// Sends no Range header of its own, so the body is expected from its first byte and startOffset is
// 0. The downloadStarted rule of initHttpDownload applies here too.
bool HttpCommunicator::initIndefiniteHttpDownload() {
  readInProgress = false;
  if (!initialised) {
    setCurrentError(INTERNAL_ERROR_NOT_INITIALISED, 0, "");
    return false;
  }
  if (downloadStarted) return true;
  closeStream();
  sendRequest(getUrlNativeString({}, {}, true), "GET", true, true, requestHeaders(nullptr), true);
  dleLogger::getCurrentLogger()->trace("Stream status %d", currentStream() ? 1 : 0);
  downloadStarted = true;
  startOffset = 0;
  return true;
}

// Reads the next piece of the body into the buffer and is meant to be called in a loop.
// HTTP_MORE_DATA_AVAILABLE can come with length 0, which means that nothing arrived in this call's
// time, not that the body ended. kReadComplete may still bring the last bytes, so length must be
// used there as well. On failure length is 0, whatever the buffer holds.
int32_t HttpCommunicator::downloadRemainingData(unsigned char* buffer, uint64_t& length, bool, uint64_t bufferSize) {
  length = 0;
  std::shared_ptr<platform::HttpStream> current = currentStream();
  // Tested before initialised, because cancelCurrentDownload changes both: a cancelled download
  // then returns kReadFailed without recording an error about missing initialisation.
  if (cancelled.load() || !current) return kReadFailed;
  if (!initialised) {
    setCurrentError(INTERNAL_ERROR_NOT_INITIALISED, 0, "");
    return kReadNotInitialised;
  }
  // Cleared on every way out, so a cancel never waits for a read that has ended.
  struct ReadFlag {
    std::atomic<bool>& flag;
    explicit ReadFlag(std::atomic<bool>& held) : flag(held) { flag = true; }
    ~ReadFlag() { flag = false; }
  } inProgress(readInProgress);

  size_t count = 0;
  platform::HttpReadStatus status =
      current->Read(buffer, static_cast<size_t>(bufferSize), count, timings.pumpSlice, timings.pumpSlicesPerCall);
  // A cancel wins over the read's own outcome. Bytes that arrived with it are dropped, and no
  // error is recorded that could start a retry.
  if (status == platform::HttpReadStatus::kCancelled || cancelled.load()) {
    if (cancelled.load()) {
      dleLogger::getCurrentLogger()->trace("kCFRunLoopRunHandledSource %x, isDownloadCancelled = %d", 0, 1);
    }
    return kReadFailed;
  }
  if (status == platform::HttpReadStatus::kFailed) {
    const platform::StreamFailure& failure = current->Failure();
    dleLogger::getCurrentLogger()->info(
        "downloadRemainingData: StreamError %d, bytesRead %ld, myErr.error %d, myErr.domain %ld", -1, 0L,
        static_cast<int>(failure.code), static_cast<long>(failure.domain));
    handleError(failure.domain, failure.code, failure.text);
    return kReadFailed;
  }
  // The head is examined once per transfer, on the first read that finds it complete. Until then
  // the calls return with length 0.
  if (!headersParsed) {
    if (!current->HeadComplete()) {
      if (status == platform::HttpReadStatus::kMore) return HTTP_MORE_DATA_AVAILABLE;
      // Ended without a head.
      handleError(platform::StreamErrorDomain::kHttp, platform::StreamErrorCode::kHttpParseFailure);
      return kReadFailed;
    }
    uint64_t got = count;
    // On a 407 the buffer holds the proxy's refusal page. A successful re-send reads into the same
    // buffer and sets got anew, so the page's bytes do not count as file data.
    if (!checkAuthFailAndRetry(buffer, bufferSize, got)) return kReadFailed;
    count = static_cast<size_t>(got);
    // A re-send has put a new stream in place, so the pointer taken at the start may belong to the
    // closed one.
    current = currentStream();
    if (!current) return kReadFailed;
    // After a re-send with credentials the new transfer's read decides.
    if (credentialsApplied) status = lastReadStatus;
    // An error status ends the call before length is set, which keeps the body of an error page
    // out of the file.
    if (!parseHeadersAndSaveCookies(getUrl())) return kReadFailed;
    headersParsed = true;
    std::string cookie;
    getResponseHeader("Set-Cookie", cookie);
    if (sessions != nullptr) sessions->setCookie(cookie);
    if (count == 0 && !current->Ended()) return HTTP_MORE_DATA_AVAILABLE;
  }
  length = count;
  // A read may report more to come although the transfer has just ended with nothing left; that
  // case counts as complete, which spares the caller another round.
  if (status == platform::HttpReadStatus::kMore && !(count == 0 && current->Ended())) return HTTP_MORE_DATA_AVAILABLE;
  closeStream();
  return kReadComplete;
}

int32_t HttpCommunicator::downloadRemainingDataWithSize(unsigned char* buffer, uint64_t& length, bool,
                                                        uint64_t bufferSize, uint64_t) {
  return downloadRemainingData(buffer, length, false, bufferSize);
}

// Finds a header without regard to case; if the name occurs several times, the last value wins. A
// missing header gives an empty value and the return is still true, so callers have to test the
// value.
bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) {
  value.clear();
  if (responseHeaders.empty()) {
    dleLogger::getCurrentLogger()->error("", "Response Header found Empty in Dictionary");
    return true;
  }
  for (const auto& [present, text] : responseHeaders) {
    if (EqualNoCase(present, name)) value = text;
  }
  return true;
}

// Joins the values of a repeated header in the order received and skips empty ones: "a", "" and
// "b" give "a, b".
bool HttpCommunicator::getResponseHeaderList(const std::string& name, std::string& value) {
  value.clear();
  for (const auto& [present, text] : responseHeaders) {
    if (!EqualNoCase(present, name) || text.empty()) continue;
    if (!value.empty()) value += ", ";
    value += text;
  }
  return true;
}

std::string HttpCommunicator::getCookies() { return platform::StoredCookiesForUrl(getUrl()); }

ErrorStruct HttpCommunicator::getCurrentError() const { return currentError; }

InternalErrorPacket HttpCommunicator::getCurrentErrorPacket() const {
  InternalErrorPacket packet;
  packet.type = currentError.errorType;
  packet.code = currentError.extendedErrorCode;
  packet.retryAfterSeconds = currentError.waitSeconds;
  packet.message = currentError.errorMessage;
  return packet;
}

// Stops the transfer from another thread and waits a limited time for the read to leave. The lock
// makes a second caller wait for the first, after which it returns at once. Afterwards the object
// is unusable until init is called again.
bool HttpCommunicator::cancelCurrentDownload() {
  DLELockGuard guard(lock);
  if (cancelled.load()) return true;
  initialised = false;
  downloadStarted = false;
  // Set before the stream is cancelled, so the read that Cancel releases already finds the flag
  // and reports no error.
  cancelled = true;
  if (std::shared_ptr<platform::HttpStream> current = currentStream()) current->Cancel();
  // The wait ends as soon as ReadFlag has cleared readInProgress, or after cancelWaitPolls pauses.
  // In the second case the stream is closed all the same; the reader still holds its own shared
  // copy, so the object is not destroyed under it.
  for (int i = 0; i < timings.cancelWaitPolls && readInProgress.load(); ++i) {
    std::this_thread::sleep_for(timings.cancelWaitPoll);
  }
  if (readInProgress.load()) {
    dleLogger::getCurrentLogger()->trace("Someone is waiting on streams and still blocked. Fatal Condition");
  }
  closeStream();
  return true;
}

// Leaves the cancel flag and the stream pointer as they are, so unlike cancelCurrentDownload it
// does not end the download.
void HttpCommunicator::wakeBlockedRead() {
  if (std::shared_ptr<platform::HttpStream> current = currentStream()) current->Wake();
}

void HttpCommunicator::waitForBody(uint64_t bytes, std::chrono::milliseconds atMost) {
  if (std::shared_ptr<platform::HttpStream> current = currentStream()) {
    current->WaitForBytes(static_cast<size_t>(bytes), atMost);
  } else {
    // Without a stream the full time is slept, so a caller that polls in a loop does not spin.
    std::this_thread::sleep_for(atMost);
  }
}

HTTPHeader HttpCommunicator::getRangeHeader(uint64_t start, uint64_t end) {
  // Both ends are included: 0 and 1023 ask for 1024 bytes.
  return {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)};
}

// Copies headers and status out of the current stream and judges them. False means that there was
// no URL or stream, the head is incomplete, the status is an error or no headers came. The
// incomplete head and the error status set currentError; the other cases are just logged.
bool HttpCommunicator::parseHeadersAndSaveCookies(const std::string& url) {
  auto log = [] { return dleLogger::getCurrentLogger(); };
  if (url.empty()) {
    log()->warn("", "parseHeadersAndSaveCookies : url is null!");
    return false;
  }
  std::shared_ptr<platform::HttpStream> current = currentStream();
  if (!current) {
    log()->warn("", "parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  if (!current->HeadComplete()) {
    const platform::StreamFailure& failure = current->Failure();
    if (failure.domain != platform::StreamErrorDomain::kNone) {
      handleError(failure.domain, failure.code, failure.text);
    } else {
      handleError(platform::StreamErrorDomain::kHttp, platform::StreamErrorCode::kHttpParseFailure);
    }
    return false;
  }
  // Stored before the status is checked, because setCurrentError looks in responseHeaders for
  // Retry-After when the status calls for a back-off.
  responseHeaders = current->Headers();
  statusCode = static_cast<int32_t>(current->Status());
  if (checkForHttpResponseErrors(statusCode)) return false;
  if (responseHeaders.empty()) {
    log()->warn("", "parseHeadersAndSaveCookies : No headers found!");
    return false;
  }
  // The shared cookie store took the response's cookies as they arrived.
  return true;
}

// True when the proxy answered 407. The scheme comes back empty if the proxy offers neither NTLM
// nor Basic, which the caller treats as a refusal it cannot answer.
bool HttpCommunicator::isAuthorizationFailure(std::string& scheme) {
  authExamined = true;
  std::shared_ptr<platform::HttpStream> current = currentStream();
  if (!current || !current->HeadComplete()) return false;
  if (current->Status() != 407) {
    proxyAuthentication = false;
    return false;
  }
  proxyAuthentication = true;
  scheme.clear();
  for (const auto& [name, value] : current->Headers()) {
    if (!EqualNoCase(name, "Proxy-Authenticate")) continue;
    // NTLM wins wherever it stands in the list: Basic followed by NTLM gives NTLM, and Basic is
    // taken only while nothing has been chosen.
    if (StartsWithNoCase(value, "NTLM")) scheme = "NTLM";
    else if (StartsWithNoCase(value, "Basic") && scheme.empty()) scheme = "Basic";
  }
  return true;
}

// Answers a 407 by opening the stored request again with the preferences' proxy account.
// AUTHFAIL_NONE leaves the stream alone; AUTHFAIL_FAILED leaves it closed; AUTHFAIL_RESENT means
// that a new transfer is open whose head has yet to be read.
void HttpCommunicator::checkForAuthFailAndResendRequest(AUTHFAIL& result) {
  std::string scheme;
  if (!isAuthorizationFailure(scheme)) {
    result = AUTHFAIL_NONE;
    return;
  }
  closeStream();
  if (scheme.empty() || !currentRequest) {
    // No scheme we can answer: the proxy's refusal stands.
    setCurrentError(INTERNAL_ERROR_HTTP_407, kProxyAuthenticationStatus, "");
    result = AUTHFAIL_FAILED;
    return;
  }
  if (platform::UrlScheme(currentRequest->url) == "https" && preferences->VelquinDownload) {
    dleLogger::getCurrentLogger()->info(
        "Switching VelquinDownload to Off as we are downloading over HTTPS and proxy is available");
    // Written to the preferences the caller passed in, not to a copy, so the switch stays off
    // after this request.
    preferences->VelquinDownload = false;
  }
  std::string domain;
  std::string user;
  splitAccountDomain(preferences->proxyUserName, domain, user);
  platform::HttpCredentials credentials;
  credentials.schemes = scheme == "NTLM" ? platform::kHttpAuthNtlm : platform::kHttpAuthBasic;
  credentials.user = user;
  credentials.password = preferences->proxyPassword;
  // The domain goes along for NTLM; Basic is given the user name without it.
  if (scheme == "NTLM") credentials.domain = domain;
  // The credentials belong to this request object. sendRequest makes a new one each time, so the
  // next request goes out without them first.
  currentRequest->proxyCredentials = credentials;

  auto opened = std::make_shared<platform::HttpStream>();
  {
    std::lock_guard<std::mutex> guard(streamMutex);
    stream = opened;
  }
  if (!opened->Open(*currentRequest)) {
    const platform::StreamFailure failure = opened->Failure();
    if (!opened->cancelled()) handleError(failure.domain, failure.code, failure.text);
    closeStream();
    result = AUTHFAIL_FAILED;
    return;
  }
  // Tells downloadRemainingData that its own read status belongs to the closed stream and that
  // lastReadStatus counts instead.
  credentialsApplied = true;
  result = AUTHFAIL_RESENT;
}

// Waits for the head of the re-sent request and, when there is a buffer, reads the first piece of
// its body. HEAD requests pass no buffer; bytesRead then stays 0 and lastReadStatus stays kMore.
bool HttpCommunicator::readAfterResend(unsigned char* buffer, uint64_t size, uint64_t& bytesRead) {
  bytesRead = 0;
  lastReadStatus = platform::HttpReadStatus::kMore;
  std::shared_ptr<platform::HttpStream> current = currentStream();
  if (!current) {
    dleLogger::getCurrentLogger()->trace("Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
    return false;
  }
  bool failed = !current->WaitForHead(timings.pumpSlice, timings.headSlicesPerCall);
  if (!failed && buffer != nullptr && size > 0) {
    size_t count = 0;
    platform::HttpReadStatus status =
        current->Read(buffer, static_cast<size_t>(size), count, timings.pumpSlice, timings.pumpSlicesPerCall);
    failed = status == platform::HttpReadStatus::kFailed || status == platform::HttpReadStatus::kCancelled;
    bytesRead = count;
    lastReadStatus = status;
  }
  if (failed) {
    if (!current->cancelled()) {
      const platform::StreamFailure& failure = current->Failure();
      if (failure.domain != platform::StreamErrorDomain::kNone) {
        handleError(failure.domain, failure.code, failure.text);
      } else {
        handleError(platform::StreamErrorDomain::kPosix, platform::StreamErrorCode::kPosixTimedOut);
      }
    }
    dleLogger::getCurrentLogger()->trace("Inside checkAuthFailAndRetry: AuthFail, bytesRead=-1");
    return false;
  }
  return true;
}

// Returns true when there was no 407 or a re-send brought back a response, false when no answer
// could be given or the re-send failed. True does not promise that the proxy is satisfied: after a
// second re-send the response is left as it is, and parseHeadersAndSaveCookies turns another 407
// into an error.
bool HttpCommunicator::checkAuthFailAndRetry(unsigned char* buffer, uint64_t size, uint64_t& bytesRead) {
  std::string scheme;
  if (!isAuthorizationFailure(scheme)) return true;
  std::unique_ptr<QUILUtils::AutoAcquireCriticalSection> ntlm;
  if (scheme == "NTLM") {
    // Held until the function returns, so the re-sends and their reads run one at a time among
    // threads that meet an NTLM proxy.
    ntlm = std::make_unique<QUILUtils::AutoAcquireCriticalSection>(NtlmSection());
    dleLogger::getCurrentLogger()->trace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  }
  // Declared after ntlm and therefore destroyed before it: the message is logged while the section
  // is still held.
  struct Release {
    bool ntlm;
    ~Release() {
      if (ntlm) dleLogger::getCurrentLogger()->trace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
    }
  } release{scheme == "NTLM"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    AUTHFAIL result = AUTHFAIL_NONE;
    checkForAuthFailAndResendRequest(result);
    if (result == AUTHFAIL_FAILED) {
      dleLogger::getCurrentLogger()->trace("Inside checkAuthFailAndRetry: AuthError");
      return false;
    }
    if (result == AUTHFAIL_NONE) return true;
    if (!readAfterResend(buffer, size, bytesRead)) return false;
    std::string again;
    // After the first re-send a status other than 407 ends the matter; a repeated 407 leads to the
    // second and last one.
    if (attempt == 0 && !isAuthorizationFailure(again)) return true;
  }
  return true;
}

// Sorts the status into an error type that decides on retrying; true means error. Statuses 100,
// 200 to 206 and 304 pass. A 503, for example, becomes a back-off for a single stream, an
// intermittent error with several connections, and is not retried when
// runNoRetryOnSpecificHttpErrors is set. A 429 is retried for a single stream only, and then just
// without that setting.
bool HttpCommunicator::checkForHttpResponseErrors(int32_t status) {
  if (status == 100 || (status >= 200 && status <= 206) || status == 304) return false;
  const bool noRetry = preferences != nullptr && preferences->runNoRetryOnSpecificHttpErrors;
  const bool singleStream = preferences != nullptr && preferences->singleStreamInEffect;
  int32_t type = INTERNAL_ERROR_HTTP_NOT_RETRIED;
  switch (status) {
    case 401:
      type = INTERNAL_ERROR_HTTP_401;
      break;
    case 404:
      type = INTERNAL_ERROR_NOT_FOUND;
      break;
    case 407:
      type = INTERNAL_ERROR_HTTP_407;
      break;
    case 408:
      type = noRetry ? INTERNAL_ERROR_HTTP_NOT_RETRIED : (singleStream ? INTERNAL_ERROR_BACKOFF : INTERNAL_ERROR_TIMEOUT);
      break;
    case 429:
      type = singleStream && !noRetry ? INTERNAL_ERROR_BACKOFF : INTERNAL_ERROR_HTTP_NOT_RETRIED;
      break;
    case 503:
    case 504:
      type = noRetry ? INTERNAL_ERROR_HTTP_NOT_RETRIED
                     : (singleStream ? INTERNAL_ERROR_BACKOFF : INTERNAL_ERROR_HTTP_INTERMITTENT);
      break;
    default:
      dleLogger::getCurrentLogger()->error("", "Http error has occured - %d", status);
  }
  dleLogger::getCurrentLogger()->error("", "The error has come and the http error code is - %d", status);
  setCurrentError(type, status, "");
  return true;
}

// Sends HTTP, POSIX and name lookup failures to their own mappings, which choose the message
// themselves. Failures of the other domains are logged and become errors that are not retried,
// with the stream's text as the message.
void HttpCommunicator::handleError(platform::StreamErrorDomain domain, int64_t code, const std::string& text) {
  using platform::StreamErrorDomain;
  const char* name = nullptr;
  switch (domain) {
    case StreamErrorDomain::kHttp:
      // Which URL was refused (a redirect the download rule does not allow) is only in the stream's text.
      if (code == platform::StreamErrorCode::kHttpBadUrl && !text.empty()) {
        dleLogger::getCurrentLogger()->error("", "%s", text.c_str());
      }
      handleHttpError(code);
      return;
    case StreamErrorDomain::kPosix:
      handleErrorDomainPosixError(code);
      return;
    case StreamErrorDomain::kNetDb:
      handleNetDBError(code);
      return;
    case StreamErrorDomain::kMacOSStatus:
      name = "kCFStreamErrorDomainMacOSStatus";
      break;
    case StreamErrorDomain::kSsl:
      name = "kCFStreamErrorDomainSSL";
      break;
    case StreamErrorDomain::kSystemConfiguration:
      name = "kCFStreamErrorDomainSystemConfiguration";
      break;
    case StreamErrorDomain::kCustom:
      name = "kCFStreamErrorDomainCustom";
      break;
    case StreamErrorDomain::kFtp:
      name = "kCFStreamErrorDomainFTP";
      break;
    case StreamErrorDomain::kMach:
      name = "kCFStreamErrorDomainMach";
      break;
    case StreamErrorDomain::kNetServices:
      name = "kCFStreamErrorDomainNetServices";
      break;
    case StreamErrorDomain::kSocks:
      name = "kCFStreamErrorDomainSOCKS";
      break;
    default:
      break;
  }
  const int printedDomain = domain == StreamErrorDomain::kMacOSStatus ? 2 : static_cast<int>(domain);
  if (name != nullptr) {
    dleLogger::getCurrentLogger()->error("", "CFReadStreamGetError returned %s (%d, %ld)\n", name, printedDomain,
                                         static_cast<long>(code));
  } else {
    dleLogger::getCurrentLogger()->error("", "CFReadStreamGetError returned (%d, %ld)\n", printedDomain,
                                         static_cast<long>(code));
  }
  // Its own text: errno says nothing about a transfer that failed inside the library.
  setCurrentError(INTERNAL_ERROR_HTTP_NOT_RETRIED, code, text.empty() ? kUnknownErrorText : text);
}

void HttpCommunicator::handleHttpError(int64_t code) {
  struct Entry {
    int64_t code;
    int32_t type;
    const char* message;
  };
  static constexpr Entry kCodes[] = {
      {-4, INTERNAL_ERROR_CONNECTION, "Connection Dropped"},
      {-3, INTERNAL_ERROR_NOT_FOUND, "Could not retreive url for request/response."},
      {-2, INTERNAL_ERROR_REDIRECT_LOOP, "A loop was detected during redirection."},
      {-1, INTERNAL_ERROR_HTTP_UNPARSABLE, "Could not parse the request/response."},
      {-1000, INTERNAL_ERROR_HTTP_401, "The type of authentication to be applied to a request is not supported."},
      {-1001, INTERNAL_ERROR_HTTP_401, "The username was in a format not suitable for applying to the request."},
      {-1002, INTERNAL_ERROR_HTTP_401, "The password was in a format not suitable for applying to the request."},
      {-2094, INTERNAL_ERROR_SERVER_UNREACHABLE, "http 2094 error (http proxy may be set)"},
  };
  const Entry* found = nullptr;
  for (const Entry& entry : kCodes) {
    if (entry.code == code) found = &entry;
  }
  auto log = dleLogger::getCurrentLogger();
  if (code == -4) {
    log->error("", "Http connection dropped (-4 ISSUE encountered)");
  } else if (code == -2094) {
    log->error("", "Http -2094 encoutered: mapping it to server not reachable (this may be due to http proxy set by "
               "user)");
  } else {
    log->error("", "Http error has occured - %ld", static_cast<long>(code));
  }
  if (found != nullptr) {
    setCurrentError(found->type, code, found->message);
  } else {
    // Codes outside the table keep their number but get a general text and a type of their own.
    setCurrentError(INTERNAL_ERROR_HTTP_OTHER, code, kUnknownErrorText);
  }
  // The error is set before the pause, which holds off the next attempt after a dropped
  // connection. If the failure came from downloadRemainingData, the read still counts as in
  // progress meanwhile, and cancelCurrentDownload waits for it within its limit.
  if (code == -4) std::this_thread::sleep_for(timings.droppedConnectionSleep);
}

// Code 52 and a refused connection count as connection errors and a timeout as its own type; every
// other code, a connection reset included, is reported as an unreachable server.
void HttpCommunicator::handleErrorDomainPosixError(int64_t code) {
  auto log = dleLogger::getCurrentLogger();
  if (code == 52 || code == platform::StreamErrorCode::kPosixConnectionRefused) {
    log->error("", "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR",
               static_cast<long>(code));
    setCurrentError(INTERNAL_ERROR_CONNECTION, code, PosixText(code));
  } else if (code == platform::StreamErrorCode::kPosixTimedOut) {
    log->error("", "handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout", static_cast<long>(code));
    setCurrentError(INTERNAL_ERROR_TIMEOUT, code, PosixText(code));
  } else {
    log->error("", "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE",
               static_cast<long>(code));
    setCurrentError(INTERNAL_ERROR_SERVER_UNREACHABLE, code, PosixText(code));
  }
}

void HttpCommunicator::handleNetDBError(int64_t code) {
  dleLogger::getCurrentLogger()->error("", "NetDBError error has occured - %ld", static_cast<long>(code));
  // An unknown host name is treated like an unreachable server; other lookup failures are marked
  // as not to be retried.
  if (code == platform::StreamErrorCode::kNetDbNoName) {
    setCurrentError(INTERNAL_ERROR_SERVER_UNREACHABLE, code, "Network unavailable.");
  } else {
    setCurrentError(INTERNAL_ERROR_HTTP_NOT_RETRIED, code, kUnknownErrorText);
  }
}

// Replaces the whole current error, so a wait from an earlier one does not linger. For a back-off
// it also takes the wait from Retry-After, which can still change the type.
void HttpCommunicator::setCurrentError(int32_t type, int64_t code, const std::string& message) {
  currentError.errorType = type;
  currentError.extendedErrorCode = code;
  currentError.errorMessage = message;
  currentError.waitSeconds = 0;
  if (type != INTERNAL_ERROR_BACKOFF) return;
  std::string value;
  for (const auto& [name, text] : responseHeaders) {
    if (EqualNoCase(name, "Retry-After")) value = text;
  }
  // Without the header the wait stays 0 and the type stays a back-off.
  if (value.empty()) return;
  currentError.waitSeconds = RetryAfterSeconds(value);
  const int64_t maximum = preferences != nullptr ? static_cast<int64_t>(preferences->maxRetryAfterSeconds) : 60;
  // With a maximum of 60, a value of 30 keeps the back-off and a wait of 30 seconds, while 120
  // makes the error one that is not retried. Without preferences 60 is the limit.
  if (currentError.waitSeconds > maximum) {
    dleLogger::getCurrentLogger()->info(
        "Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). Treating it as a Fatal "
        "error.",
        static_cast<int>(currentError.waitSeconds), static_cast<int>(maximum));
    currentError.errorType = INTERNAL_ERROR_HTTP_NOT_RETRIED;
  }
}

// Splits at the first backslash: "CORP\ann" gives domain "CORP" and user "ann", while a plain
// "ann" gives an empty domain.
void HttpCommunicator::splitAccountDomain(const std::string& name, std::string& domain, std::string& user) {
  const size_t slash = name.find('\\');
  domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
  user = slash == std::string::npos ? name : name.substr(slash + 1);
}
