/*
 * Looks a request result up in a small table and returns its status; a result without a row, such
 * as 0 or 404, gives 0.
 */
#include "services/internal/network_status.h"

namespace {

struct Mapping {
  int32_t result;
  int status;
};

constexpr Mapping kMappings[] = {
    {5, 1},   {66, 1},  {68, 1}, {178, 1},  // no network
    {190, 2}, {191, 2},                     // the proxy wants credentials
};

}  // namespace

int NetworkStatusForResult(int32_t result) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.result == result) return mapping.status;
  }
  return 0;
}
