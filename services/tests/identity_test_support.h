// What the identity client's tests share: an identity_services.xml writer, and the environment most tests run in:
// the sandbox, the application context with a recording logger, the identity stand-in on https with a run-time CA
// the transport trusts, and a LOCAL row that points at it with secrets made for the test.
// When the environment goes it checks that no secret of the table and nothing the stand-in issued reached a
// log line or a log file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/fakes/application_context_fake.h"
#include "foundation/string_utils.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "platform/http_transport.h"
#include "services/identity_services.h"
#include "services/tavo_user_profile.h"
#include "testsupport/recording_logger.h"
#include "testsupport/sandbox.h"
#include "testsupport/services/local_services.h"
#include "testsupport/test_files.h"

namespace identity_test {

// One row of an identity_services.xml.
struct ServiceRow {
  std::string identityHost;
  std::string delegatedHost;
  std::string installerClientSecret;
  std::string webClientSecret;
  std::string installerClientId;  // written only when not empty
};

inline std::string ServicesXml(const std::string& redirectBase,
                               const std::vector<std::pair<std::string, ServiceRow>>& rows) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<identityServices>\n  <redirectBase>" + redirectBase +
                    "</redirectBase>\n";
  for (const auto& [name, row] : rows) {
    xml += "  <environment name=\"" + name + "\">\n    <identityHost>" + row.identityHost +
           "</identityHost>\n    <delegatedHost>" + row.delegatedHost + "</delegatedHost>\n";
    if (!row.installerClientId.empty())
      xml += "    <installerClientId>" + row.installerClientId + "</installerClientId>\n";
    xml += "    <installerClientSecret>" + row.installerClientSecret +
           "</installerClientSecret>\n    <webClientSecret>" + row.webClientSecret +
           "</webClientSecret>\n  </environment>\n";
  }
  return xml + "</identityServices>\n";
}

// A secret made for one test: a GUID in lower case, as the table's secrets are.
inline std::string NewSecret() {
  std::string guid;
  StringUtils::GUIDString(guid);
  return StringUtils::ToLower(guid);
}

inline constexpr char kRedirectBase[] = "https://welcome.test.example/";

// The environment most tests run in. Start() brings the stand-in up; the profile made by Profile() is in LOCAL.
class IdentityEnvironment {
 public:
  IdentityEnvironment() : context_(true) { context_.logger = &logger_; }
  ~IdentityEnvironment() {
    SetIdentityServicesFileForTesting("");
    platform::SetHttpTestCaFileForTesting("");
  }
  IdentityEnvironment(const IdentityEnvironment&) = delete;
  IdentityEnvironment& operator=(const IdentityEnvironment&) = delete;

  bool Start() {
    if (!services_.StartTls()) return false;
    const std::string ca = sandbox_.Join("identity-ca.pem");
    testsupport::WriteFile(ca, services_.CaCertificatePem());
    platform::SetHttpTestCaFileForTesting(ca);
    clients_.installerClientSecret = NewSecret();
    clients_.webClientSecret = NewSecret();
    clients_.redirectBase = kRedirectBase;
    services_.identity().SetClients(clients_);
    UseStandIn();
    return true;
  }

  // The table's LOCAL row points at the stand-in, with its secrets.
  void UseStandIn() {
    WriteServices(
        {{"LOCAL",
          {services_.BaseUrl(), services_.BaseUrl(), clients_.installerClientSecret, clients_.webClientSecret, ""}}});
  }

  // Replaces the identity service table the profile reads.
  void WriteServices(const std::vector<std::pair<std::string, ServiceRow>>& rows) {
    for (const auto& [name, row] : rows) {
      secrets_.push_back(row.installerClientSecret);
      secrets_.push_back(row.webClientSecret);
    }
    const std::string path = sandbox_.Join("identity_services.xml");
    testsupport::WriteFile(path, ServicesXml(kRedirectBase, rows));
    SetIdentityServicesFileForTesting(path);
  }

  // A profile of this context in LOCAL (the stand-in), with short library waits.
  std::unique_ptr<TAVOUserProfile> Profile(std::chrono::milliseconds callbackWait = std::chrono::seconds(10)) {
    auto profile = std::make_unique<TAVOUserProfile>(&context_);
    IdentityLibraryTimings library;
    library.callbackWait = callbackWait;
    profile->setTimings(IdentityServiceTimings{}, library);
    profile->setEnvironment("LOCAL");
    return profile;
  }

  // A secret of the test's own that must not be logged either (a proxy password).
  void AddSecret(const std::string& secret) { secrets_.push_back(secret); }

  // Fails the test when a secret of the table, anything the stand-in issued or a secret the test added appears in
  // a line of the application's logger, of the library log route, or in a file under the user's Logs folder.
  void ExpectNoSecretLogged() {
    std::vector<std::string> secrets = secrets_;
    for (const std::string& issued : services_.identity().Issued()) secrets.push_back(issued);
    // The secrets of the shipped table and of this build's.
    for (const char* table :
         {INSTALLER_APP_RESOURCES_DIR "/identity_services.xml", INSTALLER_BUILT_IDENTITY_SERVICES}) {
      for (const char* name : {"PROD", "PRODUCTION", "STG", "STAGE", "TEST", "DEV1", "DEV2", "QA1", "QA2", "LOCAL"}) {
        if (const auto row = testsupport::IdentityStandIn::ClientsFromServicesFile(table, name)) {
          secrets.push_back(row->installerClientSecret);
          secrets.push_back(row->webClientSecret);
        }
      }
    }
    std::vector<std::pair<std::string, std::string>> texts;
    for (const auto& entry : logger_.entries()) texts.emplace_back("log line", entry.text);
    for (const auto& line : sandbox_.log().lines()) texts.emplace_back("library log line", line.text);
    std::error_code error;
    if (std::filesystem::exists(sandbox_.logsFolder(), error)) {
      for (const auto& file : std::filesystem::recursive_directory_iterator(sandbox_.logsFolder(), error)) {
        if (file.is_regular_file(error)) texts.emplace_back(file.path().string(), testsupport::ReadFile(file.path()));
      }
    }
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      std::string encoded = secret;
      StringUtils::GetURLEncodedString(encoded);
      for (const auto& [where, text] : texts) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the " << where << ": " << text;
        EXPECT_EQ(text.find(encoded), std::string::npos) << "an encoded secret in the " << where << ": " << text;
      }
    }
  }

  testsupport::Sandbox& sandbox() { return sandbox_; }
  const testsupport::Sandbox& sandbox() const { return sandbox_; }
  platform::FakeProxySettings& proxies() { return direct_; }
  testing_log::RecordingLogger& logger() { return logger_; }
  FakeApplicationContext& context() { return context_; }
  testsupport::LocalServices& services() { return services_; }
  testsupport::IdentityStandIn& identity() { return services_.identity(); }
  const testsupport::IdentityStandIn::Clients& clients() const { return clients_; }

  // Requests that reached the stand-in on one path.
  size_t RequestsTo(const std::string& path) const {
    size_t count = 0;
    for (const auto& request : services_.Requests()) count += request.Path() == path;
    return count;
  }

 private:
  testsupport::Sandbox sandbox_{testsupport::Sandbox::Options().CaptureLog()};
  platform::FakeProxySettings direct_;
  testing_log::RecordingLogger logger_;
  FakeApplicationContext context_;
  testsupport::LocalServices services_{LOCAL_SERVICES_FIXTURES};
  testsupport::IdentityStandIn::Clients clients_;
  std::vector<std::string> secrets_;
};

}  // namespace identity_test
