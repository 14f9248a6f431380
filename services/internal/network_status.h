// What a network check's request result says about the network: 1 (no network) for a cancelled request, a name
// that does not resolve, an unusable HTTP exchange and 178; 2 (proxy authentication needed) for the connector's
// proxy-authentication results 190 and 191; 0 (reachable) for everything else, HTTP error statuses included.
//
// Thread rules: a pure function.
#pragma once

#include <cstdint>

int NetworkStatusForResult(int32_t result);
