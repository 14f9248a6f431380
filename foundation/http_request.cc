/*
 * Joins the request's URL parts by plain concatenation, without checking or escaping them.
 */
#include "foundation/http_request.h"

namespace QUILUtils {

std::string HTTPRequest::fullURL() const {
  std::string url = baseURL;
  if (port != 0) url += ":" + std::to_string(port);
  return url + path;
}

}  // namespace QUILUtils
