// What both ends of the install helper's pipe speak: the packet type, the AUTH token and the <msg> texts (SYNC,
// AUTH, AUTH_RESP, REINIT and whatever else a peer sends), as the installer writes them and the helpers read them.
//
// Thread rules: plain functions; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>

// The packet type of the packets on the install helper's pipe.
inline constexpr uint32_t kInstallHelperPacketType = 10;

// The <msgId> of each step of the handshake: the helper's SYNC, the client's AUTH, the helper's AUTH_RESP, and the
// client's REINIT that hands the helper on to its next pipe.
inline constexpr char kInstallHelperSync[] = "SYNC";
inline constexpr char kInstallHelperAuth[] = "AUTH";
inline constexpr char kInstallHelperAuthResponse[] = "AUTH_RESP";
inline constexpr char kInstallHelperReinit[] = "REINIT";

// The two constant words of the AUTH token.
struct AuthTokenWords {
  std::string prefix;  // five upper-case letters
  std::string suffix;  // three upper-case letters
};

// MD5 (32 lower-case hexadecimal digits) of prefix + "DDMMYYYY:HH:MM" of `when` in UTC + suffix; "" when it cannot
// be made.
std::string BuildAuthTokenAt(const AuthTokenWords& words, std::time_t when);

// <msg><msgId>msgId</msgId><name>value</name>...</msg>, the children in order and the values escaped; "" when it
// cannot be built.
std::string BuildInstallHelperMessage(const std::string& msgId,
                                      std::initializer_list<std::pair<const char*, std::string>> children = {});
