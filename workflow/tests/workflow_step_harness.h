// One step machine as the step tests drive it: a WorkflowManager over the fake context (view mediator, message
// gateway, applet host and survey manager recorded), both analytics back ends recorded, the application's lines
// recorded, private lock keys, a loopback server that answers the product catalogue the test sets, and the local
// services (identity, context, audience and beacon) with the sign-in client in its LOCAL environment. A test makes one per case; they share the
// test's sandbox, which also has the os-release of the platform.
//
//   StepHarness step(sandbox);
//   step.record().state = WorkflowState::SHOW_PII_SCREEN;
//   step.Step();
//   EXPECT_EQ(step.Collections(), ...);
//
// Thread rules: the test's thread; the server answers on its own threads.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "platform/fakes/hardware_address_fake.h"
#include "platform/fakes/hardware_sources_fake.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "preferences/key_material.h"
#include "preferences/qpm_lib.h"
#include "services/identity_services.h"
#include "services/tavo_user_profile.h"
#include "testsupport/build_signing.h"
#include "testsupport/http_test_server.h"
#include "testsupport/services/local_services.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "workflow/fakes/workflow_context_fake.h"
#include "workflow/tests/workflow_test_fixture.h"
#include "workflow/workflow_manager.h"

namespace workflow_test {

// One collection event as the workflow sends it: (name, workflow, type, subtype, value).
struct Collection {
  std::string name;
  std::string workflow;
  std::string type;
  std::string subtype;
  std::string value;

  bool operator==(const Collection&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Collection& event) {
  return out << "(" << event.name << ", " << event.workflow << ", " << event.type << ", " << event.subtype << ", "
             << event.value << ")";
}

// Keys of their own for the lock tests, each with a low byte of its own (the keys are made with ftok, which keeps
// only that byte).
inline WorkflowLockKeys TestLockKeys() {
  WorkflowLockKeys keys;
  keys.bootstrapper = 0x5101;
  keys.brix = 0x5102;
  keys.mlmInstallation = 0x5103;
  keys.tulmWorkflow = 0x5104;
  keys.kvWorkflow = 0x5105;
  keys.mamWorkflow = 0x5106;
  return keys;
}

// Writes the os-release of a system with this VERSION_ID into the sandbox's root.
inline void SetOsRelease(testsupport::Sandbox& sandbox, const std::string& versionId) {
  testsupport::WriteFile(sandbox.Path("/etc/os-release"),
                         "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"" + versionId + "\"\n");
}

// The preferences store of the sandbox's console user, with a machine id, an Ethernet address and key material of
// the tests' own (the stored proxy credentials live there).
class TestPreferencesStore {
 public:
  explicit TestPreferencesStore(testsupport::Sandbox& sandbox)
      : address_(platform::HardwareAddress{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}) {
    testsupport::WriteFile(sandbox.Path("/etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
    const std::string material = sandbox.Join("key_material.txt");
    testsupport::WriteFile(material, "abcdefghijklmnopqrstuvwx\n1234567890\n000102030405060708090A0B0C0D0E0F\n");
    qpm::SetKeyMaterialFileForTesting(material);
    QPMLibStruct::ResetKeysForTesting();
  }
  ~TestPreferencesStore() {
    QPMLibStruct::ResetKeysForTesting();
    qpm::SetKeyMaterialFileForTesting("");
  }
  TestPreferencesStore(const TestPreferencesStore&) = delete;
  TestPreferencesStore& operator=(const TestPreferencesStore&) = delete;

 private:
  platform::FakeHardwareAddress address_;
};

class StepHarness {
 public:
  explicit StepHarness(testsupport::Sandbox& sandbox, const WorkflowLockKeys& keys = TestLockKeys(),
                       const WorkflowTimings& timings = WorkflowTimings())
      : store(sandbox), sandbox_(sandbox) {
    context.application.logger = &logger;
    EXPECT_TRUE(server.Start());
    server.Route("GET", "/core/v4/products/all", [this](const testsupport::RecordedRequest&) {
      std::lock_guard<std::mutex> guard(lock_);
      testsupport::HttpReply reply;
      reply.status = catalogue_.empty() ? 404 : 200;
      reply.headers = {{"Content-Type", "application/xml"}};
      reply.body = catalogue_;
      return reply;
    });
    UseIdentityStandIn();
    // The catalogue (its CDN form) from the test's server, every other service from the local services.
    ServiceHostTable table;
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      const auto host = static_cast<ServiceHost>(h);
      table.setAddress("LOCAL", host,
                       host == ServiceHost::kCatalogueCdn ? server.BaseUrl() : localServices.BaseUrl());
    }
    context.application.launchConfig.setServiceHosts(table);
    context.application.launchConfig.setEnvironment("LOCAL");
    context.application.launchConfig.setValue("sapCode", "PHSP");
    for (int key : {keys.bootstrapper, keys.tulmWorkflow, keys.kvWorkflow}) sandbox_.Forget(sandbox.Path("/tmp"), key);
    for (const char* folder : {"/tmp", "/run/quil"}) {
      for (int key : {keys.brix, keys.mamWorkflow, keys.mlmInstallation}) sandbox_.Forget(sandbox.Path(folder), key);
    }
    workflow = std::make_unique<WorkflowManager>(context, timings, keys);
    context.manager = workflow.get();
  }
  ~StepHarness() {
    context.setQuitFlag(true);
    workflow.reset();
    SetIdentityServicesFileForTesting("");
  }
  StepHarness(const StepHarness&) = delete;
  StepHarness& operator=(const StepHarness&) = delete;

  WorkflowRecord& record() { return workflow->sharedState(); }
  void Set(WorkflowContext::Flag flag, bool value = true) { context.SetFlag(flag, value); }
  void Step() { workflow->performStateOperations(); }

  // The catalogue the server answers from now on, fetched at once into the product catalogue.
  void ServeCatalogue(const std::string& xml) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      catalogue_ = xml;
    }
    EXPECT_TRUE(context.products.getProductsData(context.application.launchConfig.getSapCode(), false));
  }

  // The catalogue the server answers from now on (fetched when the workflow asks).
  void SetCatalogue(const std::string& xml) {
    std::lock_guard<std::mutex> guard(lock_);
    catalogue_ = xml;
  }
  size_t CatalogueRequests() const {
    size_t count = 0;
    for (const auto& request : server.Requests()) count += request.Path() == "/core/v4/products/all";
    return count;
  }

  // The requests of the survey's services and of audience matching, by name, in order ("GET context", "POST
  // context", "GET audience data", "GET beacon", "GET audience match").
  std::vector<std::string> LocalRequests() const {
    std::vector<std::string> names;
    for (const auto& request : localServices.Requests()) {
      const std::string path = request.Path();
      std::string name;
      if (path == testsupport::LocalServices::kContextPath) name = "context";
      if (path == testsupport::LocalServices::kAudienceDataPath) name = "audience data";
      if (path.rfind(testsupport::LocalServices::kWebAnalyticsPrefix, 0) == 0) name = "beacon";
      if (path.rfind("/ibs:", 0) == 0) name = "audience match";
      if (!name.empty()) names.push_back(request.method + " " + name);
    }
    return names;
  }

  // A signed-in user on this machine: the identity library, signed by the build, where the installer looks for
  // it, answering with this user and a profile.
  void SignInOnThisMachine(const std::string& userId) {
    const std::string folder = sandbox_.Path("/var/lib/Morva/Morva Desktop Common/QLC");
    ASSERT_TRUE(testsupport::PlaceSignedFile(IDENTITY_LIBRARY_STAND_IN, folder + "/TAVOLib.so"));
    testsupport::WriteFile(folder + "/TAVOLib.scenario.xml",
                           "<scenario><defaultUser>" + userId + "</defaultUser><profile>{\"userId\":\"" + userId +
                               "\",\"countryCode\":\"FR\"}</profile></scenario>");
  }

  // The eventType of every event-tracking service event, in order.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> types;
    for (const auto& event : analytics.Events("qelt")) {
      if (event.code == "MLMC_SERVICE") types.push_back(event.Property("eventType"));
    }
    return types;
  }
  // Every collection event, in order.
  std::vector<Collection> Collections() const {
    std::vector<Collection> events;
    for (const auto& event : analytics.Events("ravix")) {
      events.push_back({event.Property("event.context_guid"), event.Property("event.subcategory"),
                        event.Property("event.type"), event.Property("event.subtype"),
                        event.Property("event.value")});
    }
    return events;
  }
  std::vector<PeerPacketId> PacketIds() const {
    std::vector<PeerPacketId> ids;
    for (const auto& packet : context.peer.Packets()) ids.push_back(packet.id);
    return ids;
  }

  platform::FakeProxySettings proxies;  // direct
  platform::FakeHardwareSources hardware;
  TestPreferencesStore store;
  analytics_fakes::RecordingAnalytics analytics;
  testing_log::RecordingLogger logger;
  testsupport::HttpTestServer server;
  testsupport::LocalServices localServices{LOCAL_SERVICES_FIXTURES};
  workflow_fakes::FakeWorkflowContext context;
  std::unique_ptr<WorkflowManager> workflow;

 private:
  // The sign-in client talks to the local identity service, with client secrets made for the run.
  void UseIdentityStandIn() {
    EXPECT_TRUE(localServices.Start());
    testsupport::IdentityStandIn::Clients clients;
    clients.installerClientSecret = "installer-secret-for-the-step-tests";
    clients.webClientSecret = "web-secret-for-the-step-tests";
    clients.redirectBase = "https://welcome.test.example/";
    localServices.identity().SetClients(clients);
    const std::string host = localServices.BaseUrl();
    const std::string table = sandbox_.Join("identity_services.xml");
    testsupport::WriteFile(table, "<identityServices><redirectBase>" + clients.redirectBase +
                                      "</redirectBase><environment name=\"LOCAL\"><identityHost>" + host +
                                      "</identityHost><delegatedHost>" + host +
                                      "</delegatedHost><installerClientSecret>" + clients.installerClientSecret +
                                      "</installerClientSecret><webClientSecret>" + clients.webClientSecret +
                                      "</webClientSecret></environment></identityServices>");
    SetIdentityServicesFileForTesting(table);
    IdentityLibraryTimings library;
    library.callbackWait = std::chrono::seconds(10);  // an upper bound: the library answers within milliseconds
    context.profile.setTimings(IdentityServiceTimings{}, library);
    context.profile.setEnvironment("LOCAL");
  }

  testsupport::Sandbox& sandbox_;
  std::mutex lock_;
  std::string catalogue_;  // guarded by lock_
};

// A catalogue of the product "PHSP" with these versions, newest first: each with its operating-system ranges (or
// none) or a compatibility script whose result is the JavaScript object `scriptResult`, and the bundle identifier.
struct CatalogueVersion {
  std::string version;
  std::vector<std::string> ranges;
  std::string scriptResult;  // empty: no script; e.g. {checkResult: "fail", action: "block"}
};

inline std::string Catalogue(const std::vector<CatalogueVersion>& versions,
                             const std::string& bundleId = "com.example.photosuite") {
  std::string xml = "<?xml version=\"1.0\"?>\n<channels><channel name=\"lmm\"><products>";
  for (const CatalogueVersion& entry : versions) {
    xml += "<product id=\"PHSP\" version=\"" + entry.version + "\">";
    if (!entry.scriptResult.empty()) {
      xml += "<custom-data><custom-entry key=\"compatibilityCheckScript\"><value>function checkCompatibility(c, h) "
             "{ return JSON.stringify(" +
             entry.scriptResult + "); }</value></custom-entry></custom-data>";
    }
    xml += "<platforms><platform id=\"osx10-64\">";
    if (!entry.ranges.empty()) {
      xml += "<systemCompatibility><operatingSystem>";
      for (const std::string& range : entry.ranges) xml += "<range>" + range + "</range>";
      xml += "</operatingSystem></systemCompatibility>";
    }
    if (!bundleId.empty()) {
      xml += "<languageSet bundleId=\"" + bundleId + "\"><locales><locale name=\"mul\"/></locales></languageSet>";
    }
    xml += "</platform></platforms></product>";
  }
  return xml + "</products></channel></channels>";
}

}  // namespace workflow_test
