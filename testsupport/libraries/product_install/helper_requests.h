// How the stand-ins speak to the install helper's stand-in about products: the helper's handshake from the client's
// side, and the one request it serves beyond the handshake on a pipe of the console user's process.
//
//   helper (SYNC) -> client (AUTH: token, pid) -> helper (AUTH_RESP: eStatus, signStatus)
//   client: <msg><msgId>INSTALL_PRODUCT</msgId><product>LMDEMO</product><version>1.0.0</version>
//                <folder>Morva/Lumera Demo</folder></msg>
//   helper: <msg><msgId>INSTALL_PRODUCT_RESP</msgId><status>ok|failed</status><error>why</error></msg>
//
// The request names no root: the helper installs below its own system root (product_install.h), and refuses a
// product or folder that is not made of plain names. The AUTH token is the installer's (MD5 of the build's two
// token words around "DDMMYYYY:HH:MM" in UTC); it is never logged.
//
// Thread rules: no shared state; any thread. Ownership: plain values; the client's bridge lives for one call.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "foundation/comm_bridge_impl.h"

namespace stand_in_product {

inline constexpr char kInstallProductRequest[] = "INSTALL_PRODUCT";
inline constexpr char kInstallProductAnswer[] = "INSTALL_PRODUCT_RESP";
inline constexpr char kStatusOk[] = "ok";
inline constexpr char kStatusFailed[] = "failed";

struct ProductRequest {
  std::string product;
  std::string version;
  std::string folder;  // below <root>/opt
};

struct HelperAnswer {
  bool installed = false;
  std::string error;  // why not, when not installed
};

// The installer's AUTH token (foundation/install_helper_messages.h) with the build's words, for the minute of
// `when`; TokenFitsNow accepts the minute before and after as well.
std::string AuthToken(std::time_t when);
bool TokenFitsNow(const std::string& token);

// The value at `query` of an XML text ("" when it has none or is no XML).
std::string MessageValue(const std::string& xml, const std::string& query);

// One text to the peer as the pipe's packet type (kInstallHelperPacketType); false when it could not be written.
bool SendToPeer(CommBridgeImpl& bridge, const std::string& text);
// The next packet (of any type) within `limit`, asked every `poll`; false on time-out or a closed bridge.
bool NextPacket(CommBridgeImpl& bridge, CommunicationBridge::CBPacket& packet, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll);

std::string BuildRequest(const ProductRequest& request);
// False when the text is no INSTALL_PRODUCT request.
bool ParseRequest(const std::string& xml, ProductRequest& request);
std::string BuildAnswer(const HelperAnswer& answer);

struct HelperClientTimings {
  std::chrono::milliseconds open{30000};          // until the helper opens its end of the pipe
  std::chrono::milliseconds answer{30000};        // for each of SYNC, AUTH_RESP and the request's answer
  std::chrono::milliseconds openRetry{20};
  std::chrono::milliseconds readPoll{5};
};

// Runs the handshake with the helper waiting at `pipeName` as the console user's process does, sends the request
// and returns the helper's answer; not installed, with the reason, when any step fails. The bridge is closed
// before it returns (the helper sees its peer gone).
HelperAnswer InstallThroughHelper(const std::string& pipeName, const ProductRequest& request,
                                  const HelperClientTimings& timings = {});
// The desktop application's part when the helper bridge it was given has nothing to do: the handshake, then the
// bridge closed, so that the helper ends and its named pipes go; false with `error` set when a step failed.
bool GreetHelper(const std::string& pipeName, std::string& error, const HelperClientTimings& timings = {});
// The elevated copy's part, for tests that play it: the handshake on the pipe between two root processes the
// helper was started at, then REINIT to `nextPipeName`; false with `error` set when a step failed.
bool HandOverHelper(const std::string& pipeName, const std::string& nextPipeName, std::string& error,
                    const HelperClientTimings& timings = {});

}  // namespace stand_in_product
