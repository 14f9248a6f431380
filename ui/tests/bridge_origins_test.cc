// Which pages get the page bridge: origins compare as browsers write them, file pages by their normalised path,
// and the installer's set comes from the bundle's service-host table.
#include "ui/bridge_origins.h"

#include <gtest/gtest.h>

#include "platform/running_executable.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

TEST(BridgeOriginsTest, PagesAreAdmittedByOriginOrByFolder) {
  ui::BridgeOrigins origins;
  origins.AdmitOrigin("https://www.morva.com");
  origins.AdmitOrigin("http://127.0.0.1:8480");
  origins.AdmitOrigin("https://secure.morva.com:443");
  origins.AdmitOrigin("http://[::1]:8480");
  origins.AdmitOrigin("ftp://files.morva.com");  // not a page origin: ignored
  // Matching respects folder boundaries and resolves "..": ResourcesX shares the prefix but is
  // refused, and Resources/../Info.plist leaves the folder.
  origins.AdmitFolder("/opt/Install.app/Contents/Resources");
  // Origins keep the order they were added in; the ftp address and the folder do not appear among
  // them.
  EXPECT_EQ(origins.origins(), (std::vector<std::string>{"https://www.morva.com", "http://127.0.0.1:8480",
                                                         "https://secure.morva.com", "http://[::1]:8480"}));
  const struct {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://www.morva.com/", true},
      {"https://WWW.Morva.COM/page?x=1#top", true},
      {"https://www.morva.com:443/index.html", true},
      {"https://secure.morva.com/", true},
      {"http://127.0.0.1:8480/catalogue", true},
      {"http://[::1]:8480/", true},
      {"http://www.morva.com/", false},            // another scheme is another origin
      {"https://www.morva.com:8443/", false},      // and so is another port
      {"http://127.0.0.1:8481/", false},
      {"https://www.morva.com.example.org/", false},
      {"https://user@www.morva.com/", false},
      {"https://other.example/", false},
      {"file:///opt/Install.app/Contents/Resources/main.html", true},
      {"file:///opt/Install.app/Contents/Resources/pages/a%20b.html", true},
      {"file://localhost/opt/Install.app/Contents/Resources/main.html", true},
      {"file:///opt/Install.app/Contents/Resources/../Info.plist", false},
      {"file:///opt/Install.app/Contents/ResourcesX/main.html", false},
      {"file:///etc/passwd", false},
      {"file://server/opt/Install.app/Contents/Resources/main.html", false},
      {"about:blank", false},
      {"data:text/html,hello", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Names the URL in a failure, since the check itself prints just two booleans.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(origins.Admits(c.url), c.admitted);
  }
}

TEST(BridgeOriginsTest, TheInstallersSetIsTheBundlesResourcesAndServiceHosts) {
  testsupport::Sandbox sandbox;
  const std::string bundle = sandbox.Join("Install.app");
  // Two environments are listed, and the hosts of both must be admitted below, not those of one
  // chosen environment.
  testsupport::WriteFile(bundle + "/Contents/Resources/service_hosts.xml",
                         "<serviceHosts><environment name=\"PRODUCTION\"><webSite>https://www.morva.com</webSite>"
                         "</environment><environment name=\"LOCAL\"><webSite>http://127.0.0.1:8480</webSite>"
                         "</environment></serviceHosts>");
  testsupport::WriteFile(bundle + "/Contents/Resources/main.html", "<html></html>");
  // Must be set before ForInstaller, which finds the bundle, and with it the table, from the
  // executable's path.
  platform::SetRunningExecutablePathForTesting(bundle + "/Contents/MacOS/Install");
  const ui::BridgeOrigins origins = ui::BridgeOrigins::ForInstaller();
  // The override is cleared before the checks, so the set has to hold what it read and cannot look
  // the bundle up again.
  platform::SetRunningExecutablePathForTesting("");
  EXPECT_TRUE(origins.Admits("file://" + bundle + "/Contents/Resources/main.html"));
  EXPECT_TRUE(origins.Admits("https://www.morva.com/content"));
  EXPECT_TRUE(origins.Admits("http://127.0.0.1:8480/"));
  EXPECT_FALSE(origins.Admits("https://other.example/"));
  // Being a local file is not enough: this one lies beside the bundle, outside its resources.
  EXPECT_FALSE(origins.Admits("file://" + sandbox.Join("elsewhere.html")));
}

}  // namespace
