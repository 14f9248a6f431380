// The audience-matching request of the survey states: one GET of
// "<host>/ibs:dpid=813&dpuuid=<audience user id>&d_uuid=<mam_uuid>" whose answer is not read. Both values come from
// outside (the launch data, the survey service), so each is percent-encoded into exactly one value: a crafted
// "mam_uuid" cannot add parameters or cut the path.
//
// Thread rules: pure functions and one blocking request on the calling thread; no shared state.
#pragma once

#include <chrono>
#include <optional>
#include <string>

// The request's URL on `host` (scheme and host); nullopt when a value is not UTF-8 text.
std::optional<std::string> AudienceMatchUrl(const std::string& host, const std::string& audienceUserId,
                                            const std::string& mamUuid);

// Sends the GET through the proxy with these credentials (none when the user name is empty), waiting at most
// `timeout` (whole seconds, at least one); the HTTP connector's result.
int SendAudienceMatchRequest(const std::string& url, const std::string& proxyUserName,
                             const std::string& proxyPassword, std::chrono::milliseconds timeout);
