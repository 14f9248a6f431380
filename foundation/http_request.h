// One HTTP request as callers describe it to QUILUtils::HTTPConnector: a plain record with no defaults of its
// own beyond zero values; callers set every field they use.
//
// Thread rules: a plain value; no shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace QUILUtils {

struct HTTPRequest {
  std::string baseURL;  // scheme and host (callers often put the whole URL here); must not be empty
  std::string path;     // appended after the port, unchanged
  std::string method;   // "GET", "POST", "PUT", ...; only "POST" and "PUT" send a body
  std::map<std::string, std::string> headers;  // sent in key order
  std::string body;
  int32_t timeout = 0;       // seconds the transfer may take
  int32_t port = 0;          // 0: no port in the URL
  bool compression = false;  // adds the "Accept-Encoding" default

  // Base URL, then ":" and the port when not 0, then the path.
  std::string fullURL() const;
};

}  // namespace QUILUtils
