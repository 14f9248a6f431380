// The signed configuration, signed with the project's signing tool and a test key.
#include "app/signed_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"

namespace {

namespace fs = std::filesystem;

class SignedConfigurationTest : public ::testing::Test {
 protected:
  SignedConfigurationTest() {
    context.logger = &logger;
    folder = root.Path("/opt/Utilities/Morva Lumera");
    fs::create_directories(folder);
    context.launchConfig.loadFromConfigXml("<config><sapCode>KPRD</sapCode><version>1.0</version></config>");
  }
  std::string Config() const { return folder + "/Z3Config.xml"; }
  std::string Signature() const { return folder + "/Z3Config.sig"; }

  apptest::RelocatedRoot root;
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
  std::string folder;
};

TEST_F(SignedConfigurationTest, AValidSignatureMergesTheBootstrapperProperties) {
  ASSERT_TRUE(apptest::WriteSignedConfig(folder, "<property name=\"version\">2.0</property>"
                                                 "<property name=\"browser\">Chrome</property>"
                                                 "<property name=\"browser\">Opera</property>"
                                                 "<property name=\"empty\"></property>"));
  EXPECT_TRUE(validateZ3Config(context));
  const auto values = context.launchConfig.valuesForTesting();
  EXPECT_EQ(values.at("version"), "2.0");
  EXPECT_EQ(values.at("browser"), "Opera");  // a later property replaces an earlier one
  EXPECT_EQ(values.at("empty"), "");
  EXPECT_EQ(values.at("sapCode"), "KPRD");   // other namespaces are not read
  EXPECT_TRUE(logger.entries().empty());
}

TEST_F(SignedConfigurationTest, FailuresLogTheirWarningAndMergeNothing) {
  const std::string failed = "Signature validation failed for Z3Config file! QCE Return status : ";
  struct Row {
    const char* name;
    std::function<void(const std::string& config, const std::string& sig)> spoil;
    std::string warning;  // "" : nothing logged
  };
  const Row rows[] = {
      {"config missing", [](const std::string& config, const std::string&) { fs::remove(config); }, ""},
      {"signature missing", [](const std::string&, const std::string& sig) { fs::remove(sig); }, ""},
      {"signature not XML",
       [](const std::string&, const std::string& sig) { testsupport::WriteFile(sig, "<Signature>"); },
       "Could not initialize Z3Config sig file as XML data"},
      {"same size, other bytes",
       [](const std::string& config, const std::string&) {
         std::string text = testsupport::ReadFile(config);
         text[text.find("3.0")] = '4';
         testsupport::WriteFile(config, text);
       },
       failed + "6"},
      {"size differs from FileSize",
       [](const std::string& config, const std::string&) {
         testsupport::WriteFile(config, testsupport::ReadFile(config) + " ");
       },
       failed + "5"},
      {"checksum missing",
       [](const std::string&, const std::string& sig) {
         testsupport::WriteFile(sig, "<Signature><FileSize>10</FileSize></Signature>");
       },
       failed + "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger.Clear();
    ASSERT_TRUE(apptest::WriteSignedConfig(folder, "<property name=\"version\">3.0</property>"));
    row.spoil(Config(), Signature());
    EXPECT_FALSE(validateZ3Config(context));
    EXPECT_EQ(context.launchConfig.getVersion(), "1.0");
    if (row.warning.empty()) {
      EXPECT_TRUE(logger.entries().empty());
    } else {
      EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, row.warning));
    }
  }
}

TEST_F(SignedConfigurationTest, SignedFilesThatAreUnreadableOrEmptyOfPropertiesMergeNothing) {
  struct Row {
    const char* name;
    const char* content;
    const char* warning;
  };
  const Row rows[] = {
      {"not XML", "<Z3Config><config>", "Could not initialize Z3Config xml"},
      {"no bootstrapper namespace", "<Z3Config><config><namespace name=\"other\"><property name=\"version\">9"
                                    "</property></namespace></config></Z3Config>",
       "No zeph property node found in Z3Config xml"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger.Clear();
    testsupport::WriteFile(Config(), row.content);
    ASSERT_FALSE(apptest::SignedConfigKeyFile().empty());
    ASSERT_TRUE(testsupport::RunQuietly(LUMERA_SIGN_PATH,
                                        {"sign-config", "--key", apptest::SignedConfigKeyFile(), Config()}));
    EXPECT_FALSE(validateZ3Config(context));
    EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN, row.warning));
    EXPECT_EQ(context.launchConfig.getVersion(), "1.0");
  }
}

}  // namespace
