// HttpCommunicator: the engine's HTTP client. A download job owns one for its segment requests; the download's
// global data uses one to learn the remote file's size and whether the server honours byte ranges. It builds the
// request URL from the download preferences, sends HEAD and GET requests (cookies, user agent, range and custom
// headers), reads the body in pieces, answers a proxy's 407 with the stored proxy credentials, and turns every
// transport or HTTP failure into its current error (an internal error type, a code and a message).
//
// Calling order: init; then getRemoteFileSize and checkByteRangeAcceptanceByServer (the size probe), or
// initHttpDownload / initIndefiniteHttpDownload followed by downloadRemainingData until it returns kReadFailed or
// kReadComplete; getCurrentError after a failure; cancelCurrentDownload from any thread.
//
// Reading waits at most pumpSlicesPerCall slices of pumpSlice (DleTimings) per call, a response's head at most
// headSlicesPerCall. The connection of a finished transfer stays open for the thread's next request to the same
// server.
//
// Thread rules: one thread drives a communicator (its requests belong to that thread); cancelCurrentDownload and
// wakeBlockedRead may be called from any thread. NTLM proxy handshakes of all communicators are serialised by one
// process-wide critical section. Ownership: the sessions container and the preferences are not owned; the
// communicator owns its transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/dle_global_sessions_container.h"
#include "download_engine/dle_lock.h"
#include "download_engine/dle_preference.h"
#include "download_engine/dle_records.h"
#include "download_engine/dle_timings.h"
#include "download_engine/http_header.h"
#include "download_engine/internal_error_packet.h"
#include "platform/http_stream.h"

// Results of downloadRemainingData.
inline constexpr int32_t kReadFailed = 0;          // failed or cancelled (the current error is set unless cancelled)
inline constexpr int32_t HTTP_MORE_DATA_AVAILABLE = 1;  // more may follow; the out length may be 0
inline constexpr int32_t kReadComplete = 2;        // the response is complete and its transfer released
inline constexpr int32_t kReadNotInitialised = 3;

// Outcome of one proxy authentication attempt.
enum AUTHFAIL : int32_t {
  AUTHFAIL_RESENT = 0,     // credentials applied and the request re-sent
  AUTHFAIL_NONE = 1,       // no authentication failure
  AUTHFAIL_FAILED = 2,     // authentication failed
};

// The name of the process-wide critical section around NTLM proxy handshakes.
inline constexpr char kNtlmCriticalSectionName[] = "DLEHTTPCommunicator::HttpCommunicator::NTLM";

class HttpCommunicator {
 public:
  HttpCommunicator(DLEGlobalSessionsContainer* sessions, DLEPreference* preferences);
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  // Does nothing when initialised; otherwise takes both, clears the transfer and the cancellation. Always true.
  bool init(DLEGlobalSessionsContainer* sessions, DLEPreference* preferences);

  // The URL text: an empty host or path takes the preference's; withPort writes ":port" unless it is the scheme's
  // default. Unless the preference says the URL is already encoded, only what a URL cannot hold is escaped.
  std::string getUrlNativeString(const std::string& host, const std::string& path, bool withPort) const;
  // getUrlNativeString with the preference's host and path and the port.
  std::string getUrl() const;

  // HEAD to the preference host with this path. True also when the status was recorded as an error (the status
  // stays readable in lastStatusCode); false when no response head arrived.
  bool createAndSendRequest(const std::string& path, const std::string& unused1 = std::string(),
                            const std::string& unused2 = std::string(), bool unusedFlag = false);
  // HEAD request; true with the "Content-Length" value (0 when absent or unparsable).
  bool getRemoteFileSize(uint64_t& size);
  // True when the server answers a two-byte range request with 206 and length 2 (a file below 2 bytes: true).
  bool checkByteRangeAcceptanceByServer(uint64_t fileSize, bool sendHeadAgain);

  // GET with "Range: bytes=start-end" (inclusive end), or without a range.
  bool initHttpDownload(uint64_t start, uint64_t end);
  bool initIndefiniteHttpDownload();
  // Reads the next piece into buffer (at most bufferSize bytes); see the results above. The flag is not used.
  int32_t downloadRemainingData(unsigned char* buffer, uint64_t& length, bool flag, uint64_t bufferSize);
  int32_t downloadRemainingDataWithSize(unsigned char* buffer, uint64_t& length, bool flag, uint64_t bufferSize,
                                        uint64_t extra);

  // The value of a header of the last response ("" when absent). Always true.
  bool getResponseHeader(const std::string& name, std::string& value);
  // Every value of a header that is a list and may repeat (Content-Encoding), in order, joined with ", " as HTTP
  // joins them ("" when absent). Always true.
  bool getResponseHeaderList(const std::string& name, std::string& value);
  // The cookie header text for getUrl: "name=value;" per stored cookie, no blanks.
  std::string getCookies();
  // The current error; waitSeconds holds the Retry-After seconds.
  ErrorStruct getCurrentError() const;
  // The current error as the error handler takes it.
  InternalErrorPacket getCurrentErrorPacket() const;
  // Ends the current transfer from any thread and leaves the communicator uninitialised. Always true.
  bool cancelCurrentDownload();
  // Makes a read that is waiting for data return at once (a pause from another thread).
  void wakeBlockedRead();
  // Waits at most `atMost` before the next read, ending early once `bytes` of the body are in (or the transfer
  // ended, was cancelled or woken); without a transfer it sleeps `atMost`.
  void waitForBody(uint64_t bytes, std::chrono::milliseconds atMost);
  // Ends the current transfer and closes the calling thread's kept connections, so a thread that only asked
  // (the size probe) holds none of the server's connection slots while others download. False when another
  // transfer of this thread is still open (nothing closed).
  bool closeThreadConnections();

  static HTTPHeader getRangeHeader(uint64_t start, uint64_t end);

  int32_t lastStatusCode() const { return statusCode; }
  bool isInitialised() const { return initialised; }
  bool isDownloadStarted() const { return downloadStarted; }
  bool isCancelled() const { return cancelled.load(); }
  uint64_t getStartOffset() const { return startOffset; }

  // Status classification: true when the status is an error (recorded as the current error).
  bool checkForHttpResponseErrors(int32_t status);
  // Records the error of a failed transfer by its domain and code; `text` (the transport's own description) is
  // the message of a failure outside the mapped domains.
  void handleError(platform::StreamErrorDomain domain, int64_t code, const std::string& text = std::string());
  void handleHttpError(int64_t code);
  void handleErrorDomainPosixError(int64_t code);
  void handleNetDBError(int64_t code);
  void setCurrentError(int32_t type, int64_t code, const std::string& message);

  // Splits "DOMAIN\user" at the first backslash; without one the domain is empty.
  static void splitAccountDomain(const std::string& name, std::string& domain, std::string& user);

 private:
  bool sendRequest(const std::string& url, const std::string& method, bool addCookies, bool autoRedirect,
                   const std::vector<HTTPHeader>& headers, bool asynchronous);
  bool parseHeadersAndSaveCookies(const std::string& url);
  bool isAuthorizationFailure(std::string& scheme);
  void checkForAuthFailAndResendRequest(AUTHFAIL& result);
  bool checkAuthFailAndRetry(unsigned char* buffer, uint64_t size, uint64_t& bytesRead);
  bool waitForHead();
  bool readAfterResend(unsigned char* buffer, uint64_t size, uint64_t& bytesRead);
  std::shared_ptr<platform::HttpStream> currentStream();
  void closeStream();
  std::vector<HTTPHeader> requestHeaders(const HTTPHeader* range) const;

  DLELock lock;
  DLEGlobalSessionsContainer* sessions = nullptr;
  DLEPreference* preferences = nullptr;
  DleTimings timings;
  // Cleared by a cancel from another thread.
  std::atomic<bool> initialised{false};
  std::atomic<bool> downloadStarted{false};
  uint64_t startOffset = 0;

  ErrorStruct currentError;
  std::string host;
  std::string path;

  // The request as last sent (for a re-send with credentials) and the last response's head.
  std::unique_ptr<platform::HttpStreamRequest> currentRequest;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  bool headersParsed = false;

  bool credentialsApplied = false;
  platform::HttpReadStatus lastReadStatus = platform::HttpReadStatus::kMore;  // of the read after a re-send
  bool authExamined = false;
  bool proxyAuthentication = false;
  int32_t statusCode = 0;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> readInProgress{false};
  // Guards the stream pointer (a cancel takes it from another thread); the stream itself is thread-safe to close.
  std::mutex streamMutex;
  std::shared_ptr<platform::HttpStream> stream;
};
