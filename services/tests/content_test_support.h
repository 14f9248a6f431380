// What the carousel's and the survey's tests share: the identity environment (sandbox, application context,
// the local services on https) with the user signed in on the identity stand-in, a host table whose rows all
// point at the local services, both analytics back ends recorded, and a recorder of the application's log hook.
// When the environment goes it checks that nothing the identity stand-in issued (the access token above all)
// reached a log line, a hook line or a log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analytics/fakes/recording_analytics.h"
#include "app/launch_config.h"
#include "app/service_hosts.h"
#include "foundation/application_log_hook.h"
#include "foundation/string_utils.h"
#include "foundation/text_format.h"
#include "services/tests/identity_test_support.h"

namespace content_test {

using Params = std::map<std::string, std::string>;

// Records what is written through the application's log hook while it lives (one at a time).
class RecordedLogHook {
 public:
  struct Line {
    int level = 0;
    std::string domain;
    std::string tag;
    std::string text;
  };

  RecordedLogHook() {
    std::lock_guard<std::mutex> hold(Mutex());
    Lines().clear();
    QUILUtils::SetApplicationLogHook(&Hook);
  }
  ~RecordedLogHook() { QUILUtils::SetApplicationLogHook(nullptr); }
  RecordedLogHook(const RecordedLogHook&) = delete;
  RecordedLogHook& operator=(const RecordedLogHook&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> hold(Mutex());
    return Lines();
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(Mutex());
    Lines().clear();
  }
  bool Has(int level, const std::string& tag, const std::string& text) const {
    for (const Line& line : lines()) {
      if (line.level == level && line.tag == tag && line.text == text) return true;
    }
    return false;
  }

 private:
  static int Hook(int level, const char* domain, const char* tag, const char*, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Line line{level, domain != nullptr ? domain : "", tag != nullptr ? tag : "", QUILUtils::FormatV(format, args)};
    va_end(args);
    std::lock_guard<std::mutex> hold(Mutex());
    Lines().push_back(std::move(line));
    return 0;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Line>& Lines() {
    static std::vector<Line> lines;
    return lines;
  }
};

// A host table whose rows PRODUCTION, STAGE and LOCAL all name `base`, without the survey's report hosts when
// `withReports` is false.
inline ServiceHostTable HostsAt(const std::string& base, bool withReports = true) {
  ServiceHostTable table;
  for (const char* row : {"PRODUCTION", "STAGE", "LOCAL"}) {
    for (size_t h = 0; h < kServiceHostCount; ++h) {
      const auto host = static_cast<ServiceHost>(h);
      if (!withReports && (host == ServiceHost::kAudienceDataService || host == ServiceHost::kWebAnalyticsService)) {
        continue;
      }
      table.setAddress(row, host, base);
    }
  }
  return table;
}

// Replaces every %XX escape by its byte.
inline std::string PercentDecoded(std::string text) {
  StringUtils::GetURLDecodedString(text);
  return text;
}

// A query split at "&" and at the first "=" of each piece, values decoded, in order.
inline std::vector<std::pair<std::string, std::string>> QueryFields(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::istringstream parts(query);
  for (std::string part; std::getline(parts, part, '&');) {
    if (part.empty()) continue;
    const size_t equals = part.find('=');
    fields.emplace_back(part.substr(0, equals),
                        equals == std::string::npos ? "" : PercentDecoded(part.substr(equals + 1)));
  }
  return fields;
}

class ContentEnvironment {
 public:
  static constexpr char kSapCode[] = "LMBRIX";

  // Brings the local services up on https, signs the user in on the identity stand-in, and aims the launch
  // configuration (environment LOCAL, product LMBRIX) at the local services.
  bool Start() {
    if (!identity_.Start()) return false;
    profile_ = identity_.Profile();
    profile_->setDeviceToken(identity_.identity().IssueDeviceToken(profile_->getDeviceId()));
    if (!profile_->initWithDeviceToken() || profile_->getAccessToken().empty()) return false;
    config().setServiceHosts(HostsAt(services().BaseUrl()));
    config().setEnvironment("LOCAL");
    config().setValue("sapCode", kSapCode);
    return true;
  }

  // Fails the test when a token, code or secret reached a log line, a line of the hook or a log file.
  void ExpectNoSecretLogged() {
    identity_.ExpectNoSecretLogged();
    for (const std::string& issued : identity_.identity().Issued()) {
      for (const RecordedLogHook::Line& line : hook_.lines()) {
        EXPECT_EQ(line.text.find(issued), std::string::npos) << "a token in a hook line: " << line.text;
      }
    }
  }

  // The requests that reached the local services on one path (the target without its query).
  std::vector<testsupport::RecordedRequest> RequestsTo(const std::string& path) {
    std::vector<testsupport::RecordedRequest> found;
    for (const auto& request : identity_.services().Requests()) {
      if (request.Path() == path) found.push_back(request);
    }
    return found;
  }
  // The requests whose path starts with `prefix`.
  std::vector<testsupport::RecordedRequest> RequestsUnder(const std::string& prefix) {
    std::vector<testsupport::RecordedRequest> found;
    for (const auto& request : identity_.services().Requests()) {
      if (request.Path().rfind(prefix, 0) == 0) found.push_back(request);
    }
    return found;
  }

  identity_test::IdentityEnvironment& identity() { return identity_; }
  testsupport::LocalServices& services() { return identity_.services(); }
  FakeApplicationContext& context() { return identity_.context(); }
  LaunchConfig& config() { return identity_.context().launchConfig; }
  testing_log::RecordingLogger& logger() { return identity_.logger(); }
  TAVOUserProfile& profile() { return *profile_; }
  analytics_fakes::RecordingAnalytics& analytics() { return analytics_; }
  RecordedLogHook& hook() { return hook_; }

 private:
  identity_test::IdentityEnvironment identity_;
  std::unique_ptr<TAVOUserProfile> profile_;
  analytics_fakes::RecordingAnalytics analytics_;
  RecordedLogHook hook_;
};

}  // namespace content_test
