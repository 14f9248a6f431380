// Test fixture of the two back ends: the sandbox, direct proxy settings, shortened
// waits, and the analytics stand-in in TLS mode named by a services file. Each test ends both back ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "analytics/analytics_limits.h"
#include "analytics/analytics_services.h"
#include "analytics/qelt_manager.h"
#include "analytics/ravix_manager.h"
#include "testsupport/log_checks.h"
#include "platform/fakes/proxy_settings_fake.h"
#include "testsupport/services/analytics_stand_in.h"
#include "testsupport/sandbox.h"

namespace analytics_test {

inline constexpr char kApiKey[] = "qbdeployer-agentsvc";

class BackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sandbox_.root().empty());
    AnalyticsFramework::AnalyticsLimits limits;
    limits.second = std::chrono::milliseconds(20);  // a post times out after 600 ms
    AnalyticsFramework::SetAnalyticsLimitsForTesting(limits);
    AnalyticsFramework::ResetUnreachableWarningForTesting();
    ASSERT_TRUE(standIn_.Start());
    servicesFile_ = sandbox_.Join("analytics_services.xml");
    ASSERT_TRUE(standIn_.WriteServicesFile(servicesFile_, kApiKey));
    AnalyticsFramework::SetAnalyticsServicesFileForTesting(servicesFile_);
  }
  void TearDown() override {
    ravixShutDown();
    qeltShutDown();
    standIn_.Stop();
    AnalyticsFramework::SetAnalyticsServicesFileForTesting("");
    AnalyticsFramework::SetAnalyticsLimitsForTesting(AnalyticsFramework::AnalyticsLimits{});
  }
  void* Logger() { return static_cast<quil::AbstractLogger*>(&logger_); }

  // Writes a services file with these entries (element path under AnalyticsServices -> entry); others empty.
  void WriteServices(const std::map<std::string, std::string>& entries) {
    auto entry = [&](const std::string& key) {
      auto found = entries.find(key);
      return found == entries.end() ? std::string() : found->second;
    };
    std::ofstream out(servicesFile_, std::ios::trunc);
    out << "<AnalyticsServices><Collection apiKey=\"" << kApiKey << "\"><Stage>" << entry("Collection/Stage")
        << "</Stage><Production>" << entry("Collection/Production") << "</Production></Collection><EventTracking>";
    for (const char* name : {"Development", "QA", "Stage", "Production"}) {
      out << "<" << name << ">" << entry(std::string("EventTracking/") + name) << "</" << name << ">";
    }
    out << "</EventTracking></AnalyticsServices>";
  }

  // Starts `proxy` as a plain forward proxy that wants these credentials, names it as every service and routes
  // the system's HTTP proxy setting to it.
  void RouteThroughProxy(testsupport::AnalyticsStandIn& proxy, const std::string& user, const std::string& password) {
    ASSERT_TRUE(proxy.StartPlain());
    proxy.RequireProxyAuth(user, password);
    ASSERT_TRUE(proxy.WriteServicesFile(servicesFile_, kApiKey));
    const std::string port = proxy.ServiceEntry().substr(proxy.ServiceEntry().rfind(':') + 1);
    proxies_.Set(platform::ProxyDictionary{
        {platform::kProxyHTTPEnable, "1"}, {platform::kProxyHTTPProxy, "127.0.0.1"}, {platform::kProxyHTTPPort, port}});
  }

  // A registered descriptor id of the event-tracking back end.
  const char* Descriptor() {
    const char* cad = nullptr;
    EXPECT_EQ(qeltCreateCAD(&cad, "Lumera", "5.3.0.48", "LMI"), 0);
    return cad;
  }

  testsupport::Sandbox sandbox_;
  platform::FakeProxySettings proxies_;  // direct
  testsupport::AnalyticsStandIn standIn_;
  std::string servicesFile_;
  testing_log::RecordingLogger logger_;
};

}  // namespace analytics_test
