// The applications list: the two applications, package sizes, manifest addresses, the desktop application's
// extended description, and the failures with their codes and lines.
#include "app/mlm_application.h"

#include <gtest/gtest.h>

#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace {

// A size of "-" leaves the element out, which is a different failure from an element with unusable
// text. The default manifest is a path without a host, so it needs the list's cdn address in front
// of it.
std::string Package(const std::string& size, const std::string& version = "1.0",
                    const std::string& manifest = "/manifests/boot.xml") {
  std::string package = "<package>";
  if (size != "-") package += "<assetSize>" + size + "</assetSize>";
  return package + "<version>" + version + "</version><manifestUrl>" + manifest + "</manifestUrl></package>";
}

// As with the package size, a name of "-" omits the element. The application's own version
// defaults to 9.0, unlike the package's 1.0, so a test can tell which of the two was read.
std::string Application(const std::string& name, const std::string& packages, const std::string& version = "9.0") {
  std::string application = "<application>";
  if (name != "-") application += "<name>" + name + "</name>";
  return application + "<version>" + version + "</version><packageSets><packageSet><packages>" + packages +
         "</packages></packageSet></packageSets></application>";
}

std::string List(const std::string& applications) {
  return "<?xml version=\"1.0\"?><applications><cdn><secure>https://cdn.test</secure></cdn>" + applications +
         "</applications>";
}

// Write() always uses the same file in the sandbox, so each call replaces the text of the one
// before and a document must be parsed before the next is written.
class MlmApplicationTest : public ::testing::Test {
 protected:
  MlmApplicationTest() { context.logger = &logger; }
  std::string Write(const std::string& text) {
    const std::string path = sandbox.Join("applications.xml");
    testsupport::WriteFile(path, text);
    return path;
  }

  testsupport::Sandbox sandbox;
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
};

TEST_F(MlmApplicationTest, ReadsBothApplicationsAndSumsThePackageSizes) {
  // This address is not part of the list. It is expected in the extended description of the
  // desktop application, so it has to be configured before parsing.
  context.launchConfig.loadFromConfigXml("<config><manifestUrl>https://manifest.test/m.xml</manifestUrl></config>");
  MlmApplication list(context);
  // Blanks around a size are no part of it, as for the other numbers of the list.
  ASSERT_EQ(list.parseApplicationsXml(Write(List(Application("LMBRIX", Package(" 100 ", "5.3.0.48") + Package("\n\t250\n")) +
                                                 Application("Lumera", Package("50", "9.1", "https://abs.test/m"),
                                                             "9.1")))),
            0);
  EXPECT_EQ(list.totalPackageSize, 400u);
  EXPECT_EQ(list.bootstrapperVersion, "5.3.0.48");
  EXPECT_EQ(list.bootstrapperManifestUrl, "https://cdn.test/manifests/boot.xml");
  EXPECT_EQ(list.applicationVersion, "9.1");
  const size_t cdn = list.applicationXml.find("<cdn>");
  const size_t manifest = list.applicationXml.find("<manifestUrl>https://manifest.test/m.xml</manifestUrl>");
  ASSERT_NE(cdn, std::string::npos) << list.applicationXml;
  ASSERT_NE(manifest, std::string::npos) << list.applicationXml;
  // The additions belong after the original content, the cdn element first and then the manifest
  // address. A missing packageSets end tag fails here too, since a failed search gives the largest
  // position.
  EXPECT_LT(list.applicationXml.find("</packageSets>"), cdn);
  EXPECT_LT(cdn, manifest);
  // Nothing but blanks between the manifest address and the end of the application element.
  std::string rest = list.applicationXml.substr(manifest + std::string("<manifestUrl>https://manifest.test/m.xml</manifestUrl>").size());
  rest.erase(0, rest.find_first_not_of(" \n\t"));
  // A reverse search limited to position 0 tests whether the remainder begins with the end tag.
  EXPECT_EQ(rest.rfind("</application>", 0), 0u) << list.applicationXml;
}

// Code 2 means the list does not have exactly two applications; the other failures give 1. Two
// Lumera entries pass the count and fail later because LMBRIX is missing. In the overflow row the
// first size is the largest unsigned 64-bit number, so adding 1 would wrap to 0, and the size that
// no longer fits, 1, is the one reported.
TEST_F(MlmApplicationTest, FailuresGiveTheirCodesAndLines) {
  const std::string lumera = Application("Lumera", Package("1"));
  // Uses an absolute manifest address, which the successful parse at the end of this test needs.
  const std::string boot = Application("LMBRIX", Package("1", "1.0", "https://abs.test/boot.xml"));
  struct Row {
    const char* name;
    std::string text;
    int result;
    const char* line;
  };
  const Row rows[] = {
      {"not XML", "<applications", 1, "Invalid/corrupt application info xml recieved from server"},
      {"one application", List(boot), 2, "Invalid number of application nodes in application info xml: 1"},
      {"three applications", List(boot + lumera + lumera), 2,
       "Invalid number of application nodes in application info xml: 3"},
      {"package without size", List(Application("LMBRIX", Package("-")) + lumera), 1,
       "package size tag not found in application xml"},
      {"negative size", List(Application("LMBRIX", Package("-5")) + lumera), 1,
       "Invalid package size in application xml: -5"},
      {"size not decimal", List(Application("LMBRIX", Package("0x10")) + lumera), 1,
       "Invalid package size in application xml: 0x10"},
      {"only blanks", List(Application("LMBRIX", Package("  ")) + lumera), 1,
       "Invalid package size in application xml:   "},
      {"two numbers", List(Application("LMBRIX", Package("1 2")) + lumera), 1,
       "Invalid package size in application xml: 1 2"},
      {"sum overflows", List(Application("LMBRIX", Package("18446744073709551615") + Package("1")) + lumera), 1,
       "Invalid package size in application xml: 1"},
      {"no name", List(Application("-", Package("1")) + lumera), 1,
       "Application name tag not found in application xml"},
      {"two desktop applications", List(lumera + lumera), 1, "LMBRIX or Lumera application info not present"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Several rows expect the same kind of line, so an entry left from an earlier row could hide a
    // missing one.
    logger.Clear();
    // A new object for each row keeps sizes and versions from a partly read list out of the next
    // result.
    MlmApplication list(context);
    EXPECT_EQ(list.parseApplicationsXml(Write(row.text)), row.result);
    EXPECT_TRUE(logger.Has(quil::QUIL_LOG_ERROR, row.line));
  }
  MlmApplication absolute(context);
  // The counterpart to the failures: the same two building blocks in a proper list are accepted,
  // and a manifest address that already has a host is kept without the cdn in front.
  EXPECT_EQ(absolute.parseApplicationsXml(Write(List(boot + lumera))), 0);
  EXPECT_EQ(absolute.bootstrapperManifestUrl, "https://abs.test/boot.xml");
}

// Here the root is a single application element, with no list, cdn or second application required.
// Success is reported as true or false instead of the list's numeric codes, where 0 means success.
TEST_F(MlmApplicationTest, ReadsASingleApplicationDescription) {
  MlmApplication single(context);
  EXPECT_TRUE(single.parseApplicationsXmlFromPath(
      Write("<application><version>9.2</version><platform>osx10-64</platform></application>")));
  EXPECT_EQ(single.applicationVersion, "9.2");
  EXPECT_EQ(single.platform, "osx10-64");
  EXPECT_FALSE(single.parseApplicationsXmlFromPath(Write("not xml")));
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_ERROR, "Invalid/corrupt application info xml recieved"));
}

}  // namespace
