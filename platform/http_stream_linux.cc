#include "platform/http_stream.h"

namespace platform {

struct HttpStream::State {
  StreamFailure failure;
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpStream::HttpStream() : state_(std::make_unique<State>()) {}
HttpStream::~HttpStream() = default;
bool HttpStream::Open(const HttpStreamRequest&) {
  state_->failure = {StreamErrorDomain::kMacOSStatus, 0, "not built"};
  return false;
}
HttpReadStatus HttpStream::Read(unsigned char*, size_t, size_t& count, std::chrono::milliseconds, int) {
  count = 0;
  return HttpReadStatus::kFailed;
}
bool HttpStream::WaitForHead(std::chrono::milliseconds, int) { return false; }
void HttpStream::Close() {}
void HttpStream::Cancel() { cancelled_ = true; }
void HttpStream::Wake() {}
bool HttpStream::HeadComplete() const { return false; }
long HttpStream::Status() const { return 0; }
const std::vector<std::pair<std::string, std::string>>& HttpStream::Headers() const { return state_->headers; }
bool HttpStream::Ended() const { return true; }
const StreamFailure& HttpStream::Failure() const { return state_->failure; }
std::string StoredCookiesForUrl(const std::string&) { return {}; }
void ClearStoredCookiesForTesting() {}

}  // namespace platform
