// One request of the account services, as every request of the identity service is built: the connector's own
// record with compression off, the proxy credentials for a 407 and the connector's logger. The reply headers are
// collected and not used.
//
// A connector that logs through the application's logger does so through a mask: each of the request's secrets
// (tokens, codes, client secrets, the proxy password), plain or percent-encoded, becomes "****" in every line.
//
// Thread rules: no shared state; the calling thread blocks for up to the request's time-out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/http_connector.h"
#include "foundation/log_route.h"

struct IdentityRequest {
  std::string method;
  std::string baseURL;  // the whole URL, or the host when the path is given apart
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  int32_t timeoutSeconds = 0;
  QUILUtils::HTTPConnector::Limits limits;  // tests shorten the unit of the time-out
  std::string proxyUser;  // none when empty
  std::string proxyPassword;
  // Whether the connector gets a logger object; without one it logs through the library route.
  bool withLogger = true;
  quil::AbstractLogger* logger = nullptr;  // the application's logger (may be null)
  std::vector<std::string> secrets;
};

// The connector's result (0 success, a transport code, or the HTTP status of an error reply) and the body.
int32_t SendIdentityRequest(const IdentityRequest& request, std::string& body);
