#include "download_engine/http_communicator.h"

HttpCommunicator::HttpCommunicator(DLEGlobalSessionsContainer* sessionsContainer, DLEPreference* preference)
    : sessions(sessionsContainer), preferences(preference), timings(CurrentDleTimings()) {}
HttpCommunicator::~HttpCommunicator() = default;
bool HttpCommunicator::init(DLEGlobalSessionsContainer* s, DLEPreference* p) {
  if (initialised) return true;
  sessions = s;
  preferences = p;
  initialised = true;
  return true;
}
std::string HttpCommunicator::getUrlNativeString(const std::string&, const std::string&, bool) const { return {}; }
std::string HttpCommunicator::getUrl() const { return getUrlNativeString({}, {}, true); }
bool HttpCommunicator::createAndSendRequest(const std::string&, const std::string&, const std::string&, bool) {
  return false;
}
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  size = 0;
  return false;
}
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t, bool) { return false; }
bool HttpCommunicator::initHttpDownload(uint64_t, uint64_t) { return false; }
bool HttpCommunicator::initIndefiniteHttpDownload() { return false; }
int32_t HttpCommunicator::downloadRemainingData(unsigned char*, uint64_t& length, bool, uint64_t) {
  length = 0;
  return kReadFailed;
}
int32_t HttpCommunicator::downloadRemainingDataWithSize(unsigned char* buffer, uint64_t& length, bool,
                                                        uint64_t bufferSize, uint64_t) {
  return downloadRemainingData(buffer, length, false, bufferSize);
}
bool HttpCommunicator::getResponseHeader(const std::string&, std::string& value) {
  value.clear();
  return true;
}
std::string HttpCommunicator::getCookies() { return {}; }
ErrorStruct HttpCommunicator::getCurrentError() const { return currentError; }
InternalErrorPacket HttpCommunicator::getCurrentErrorPacket() const {
  InternalErrorPacket packet;
  packet.type = currentError.errorType;
  packet.code = currentError.extendedErrorCode;
  packet.retryAfterSeconds = currentError.waitSeconds;
  packet.message = currentError.errorMessage;
  return packet;
}
bool HttpCommunicator::cancelCurrentDownload() {
  cancelled = true;
  initialised = false;
  downloadStarted = false;
  return true;
}
void HttpCommunicator::wakeBlockedRead() {}
HTTPHeader HttpCommunicator::getRangeHeader(uint64_t start, uint64_t end) {
  return {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)};
}
bool HttpCommunicator::checkForHttpResponseErrors(int32_t) { return false; }
void HttpCommunicator::handleError(platform::StreamErrorDomain, int64_t) {}
void HttpCommunicator::handleHttpError(int64_t) {}
void HttpCommunicator::handleErrorDomainPosixError(int64_t) {}
void HttpCommunicator::handleNetDBError(int64_t) {}
void HttpCommunicator::setCurrentError(int32_t type, int64_t code, const std::string& message) {
  currentError.errorType = type;
  currentError.extendedErrorCode = code;
  currentError.errorMessage = message;
}
void HttpCommunicator::splitAccountDomain(const std::string& name, std::string& domain, std::string& user) {
  size_t slash = name.find('\\');
  domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
  user = slash == std::string::npos ? name : name.substr(slash + 1);
}
bool HttpCommunicator::sendRequest(const std::string&, const std::string&, bool, bool, const std::vector<HTTPHeader>&,
                                   bool) {
  return false;
}
bool HttpCommunicator::parseHeadersAndSaveCookies(const std::string&) { return false; }
bool HttpCommunicator::isAuthorizationFailure(std::string&) { return false; }
void HttpCommunicator::checkForAuthFailAndResendRequest(AUTHFAIL& result) { result = AUTHFAIL_NONE; }
bool HttpCommunicator::checkAuthFailAndRetry(unsigned char*, uint64_t, uint64_t&) { return true; }
bool HttpCommunicator::waitForHead() { return false; }
void HttpCommunicator::closeStream() {}
std::vector<HTTPHeader> HttpCommunicator::requestHeaders(const HTTPHeader*) const { return {}; }
