// The payload of packet 7, the proxy credentials the user entered: root `proxydata` with `username`, `password`
// and `remember` ("true" or "false"). The password travels as plain text inside the pipe, which only the two
// installer processes of the console user can open.
//
// Thread rules: pure functions.
#pragma once

#include <string>

std::string BuildProxyDataPayload(const std::string& userName, const std::string& password, bool remember);
