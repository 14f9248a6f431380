/*
 * Copies one request record into the connector's form, sends it on the calling thread and returns
 * the connector's result, with the reply body in the caller's string.
 */
#include "services/internal/identity_request.h"

#include "foundation/http_connector.h"
#include "services/internal/masking_logger.h"

int32_t SendIdentityRequest(const IdentityRequest& request, std::string& body) {
  QUILUtils::HTTPRequest http;
  http.method = request.method;
  http.baseURL = request.baseURL;
  http.path = request.path;
  http.headers = request.headers;
  http.body = request.body;
  http.timeout = request.timeoutSeconds;
  http.compression = false;

  std::vector<std::string> secrets = request.secrets;
  if (!request.proxyPassword.empty()) secrets.push_back(request.proxyPassword);
  // Declared before the connector and so destroyed after it: the connector is given this object's
  // address and must not outlive it.
  MaskingLogger masked(request.logger, secrets);
  QUILUtils::HTTPConnector connector(request.limits);
  connector.setLogger(request.withLogger ? &masked : nullptr);
  if (!request.proxyUser.empty()) connector.setProxyCredentials(request.proxyUser, request.proxyPassword);
  std::map<std::string, std::string> headers;
  body.clear();
  return connector.sendHTTPRequest(http, &headers, body);
}
