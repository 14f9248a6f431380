/*
 * Builds the address of a single GET from a host and two encoded values, then sends it in a
 * separate blocking call that hands back only the connector's result.
 */
#include "workflow/audience_match.h"

#include <algorithm>
#include <map>

#include "foundation/http_connector.h"
#include "foundation/shared_constants.h"
#include "foundation/string_utils.h"

namespace {

constexpr char kAudiencePath[] = "/ibs:dpid=813&dpuuid=";
constexpr char kMamUuidParameter[] = "&d_uuid=";
constexpr char kGet[] = "GET";

}  // namespace

std::optional<std::string> AudienceMatchUrl(const std::string& host, const std::string& audienceUserId,
                                            const std::string& mamUuid) {
  // Encoding works in place, hence the copies; it comes before the joining so that the separators
  // of the address itself stay unencoded.
  std::string id = audienceUserId;
  std::string uuid = mamUuid;
  if (!StringUtils::GetURLEncodedString(id) || !StringUtils::GetURLEncodedString(uuid)) return std::nullopt;
  return host + kAudiencePath + id + kMamUuidParameter + uuid;
}

int SendAudienceMatchRequest(const std::string& url, const std::string& proxyUserName,
                             const std::string& proxyPassword, std::chrono::milliseconds timeout) {
  QUILUtils::HTTPConnector connector;
  connector.setLogger(nullptr);
  if (!proxyUserName.empty()) connector.setProxyCredentials(proxyUserName, proxyPassword);
  QUILUtils::HTTPRequest request;
  request.baseURL = url;
  request.method = kGet;
  // The cast to seconds cuts off the fraction: 1500 ms becomes 1, and 400 ms becomes 0, which the
  // lower bound raises to 1.
  request.timeout = static_cast<int32_t>(
      std::max<std::chrono::milliseconds::rep>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  std::map<std::string, std::string> headers;
  std::string body;
  return connector.sendHTTPRequest(request, &headers, body);
}
