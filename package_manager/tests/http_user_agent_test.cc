// The package User-Agent from the system's own version.
#include "package_manager/http_user_agent.h"

#include <gtest/gtest.h>

#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

TEST(HTTPUserAgentTest, NamesTheSystemVersionAsMajorDotMinor) {
  testsupport::Sandbox sandbox;
  struct Case {
    const char* versionId;
    const char* expected;
  };
  // A bare major gets ".0", so 12 becomes 12.0; quotes and a third part are dropped, so "10.15.7"
  // becomes 10.15.
  const Case cases[] = {{"12", "Lumera/5.3.0.144/Mac-12.0"}, {"\"10.15.7\"", "Lumera/5.3.0.144/Mac-10.15"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionId);
    // Rewritten for each case, so the second one passes only if the version is read afresh.
    testsupport::WriteFile(sandbox.Path("/etc/os-release"),
                           std::string("NAME=\"Debian GNU/Linux\"\nVERSION_ID=") + c.versionId + "\n");
    EXPECT_EQ(morva::Lumera::HTTPUserAgent::getHTTPUserAgentForGLIM(), c.expected);
  }
}

}  // namespace
