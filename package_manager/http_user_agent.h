// The User-Agent text of package downloads: "Lumera/<version>/Mac-<major>.<minor>" with the running system's
// version (the service reads the "Mac" part as the platform).
//
// Thread rules: any thread.
#pragma once

#include <string>

namespace morva::Lumera {

class HTTPUserAgent {
 public:
  static std::string getHTTPUserAgentForGLIM();
};

}  // namespace morva::Lumera
