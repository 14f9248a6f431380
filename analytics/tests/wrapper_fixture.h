// Test fixture of the installer's two event wrappers: the sandbox with an os-release of 10.15.7, a known processor
// and a 64-bit machine, the fake installer context, and both back ends recorded. Each test starts and ends with no
// wrapper instance.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "analytics/analytics_services.h"
#include "analytics/fakes/installer_analytics_context_fake.h"
#include "analytics/fakes/recording_analytics.h"
#include "testsupport/log_checks.h"
#include "platform/fakes/hardware_sources_fake.h"
#include "platform/fakes/uname_fake.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"

namespace analytics_test {

using Params = std::map<std::string, std::string>;
using analytics_fakes::RecordedAnalyticsEvent;

class WrapperTest : public ::testing::Test {
 protected:
  WrapperTest() {
    testsupport::WriteFile(sandbox_.Path("/etc/os-release"), "NAME=\"macOS\"\nVERSION_ID=\"10.15.7\"\n");
    hardware_.processor.brand = "Test CPU @ 2.40GHz";
    context_.Edit([this](auto& v) { v.logger = static_cast<quil::AbstractLogger*>(&logger_); });
    AnalyticsFramework::SetAnalyticsServicesFileForTesting(INSTALLER_APP_RESOURCES_DIR "/analytics_services.xml");
  }
  ~WrapperTest() override { AnalyticsFramework::SetAnalyticsServicesFileForTesting(""); }

  // The events that back end ("ravix" or "qelt") recorded since the last take.
  std::vector<RecordedAnalyticsEvent> Take(const std::string& backEnd) {
    std::vector<RecordedAnalyticsEvent> events = analytics_.Events(backEnd);
    analytics_.Clear();
    return events;
  }
  // The one event recorded since the last take.
  RecordedAnalyticsEvent TakeOne(const std::string& backEnd) {
    std::vector<RecordedAnalyticsEvent> events = Take(backEnd);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? RecordedAnalyticsEvent() : events.back();
  }

  // The event's properties of these names (absent ones left out).
  static Params Only(const RecordedAnalyticsEvent& event, const std::vector<std::string>& names) {
    Params out;
    for (const std::string& name : names) {
      if (event.Has(name)) out[name] = event.Property(name);
    }
    return out;
  }

  testsupport::Sandbox sandbox_;
  platform::FakeHardwareSources hardware_;
  platform::FakeUname uname_{platform::UnameInfo{"x86_64", "6.1.0"}};
  testing_log::RecordingLogger logger_;
  analytics_fakes::FakeInstallerAnalyticsContext context_;
  analytics_fakes::RecordingAnalytics analytics_;
};

}  // namespace analytics_test
