// local-services started with the build's server certificate (--tls-cert, --tls-key) as the LOCAL environment
// meets it: the HTTP transport and a web view trust it on 127.0.0.1 through the build's CA and certificate (the
// bundle resources of a development installer), and nothing trusts it without them.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/local_services_tls.h"
#include "testsupport/test_ca.h"
#include "testsupport/test_files.h"
#include "tools/local-services/tests/program.h"
#include "ui/html_view.h"
#include "ui/main_thread.h"

namespace {

using namespace localservicestest;
using QUILUtils::UIUtils::HtmlView;
using QUILUtils::UIUtils::HtmlViewInitData;

constexpr char kFeaturesPath[] = "/morva-glim-external/core/v3/features";

// The web view's outcome for one page: complete, or the error's code.
struct Outcome {
  bool done = false;
  bool complete = false;
  int code = 0;
};

bool OnComplete(const std::string&, void* context) {
  auto* outcome = static_cast<Outcome*>(context);
  outcome->done = outcome->complete = true;
  return true;
}

bool OnError(int, const std::string&, int code, void* context) {
  auto* outcome = static_cast<Outcome*>(context);
  outcome->done = true;
  outcome->code = code;
  return true;
}

// Loads `url` in a web view of a window and runs the main loop until the view reports (120 s at most: a loaded
// machine may take long to start the web process).
Outcome LoadInWebView(const std::string& url) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, 400, 300);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  gtk_widget_show_all(window);
  Outcome outcome;
  {
    HtmlView view;
    HtmlViewInitData data;
    data.parentViewPtr = fixed;
    data.initUrl = url;
    data.callbackContext = &outcome;
    data.loadCompleteCallbackFnPtr = OnComplete;
    data.loadErrorCallbackFnPtr = OnError;
    EXPECT_TRUE(view.createHtmlView(data));
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!outcome.done && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  }
  gtk_widget_destroy(window);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return outcome;
}

class BuildTlsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!INSTALLER_LOCAL_SERVICES_ENABLED) GTEST_SKIP() << "this build has no LOCAL environment";
    services_.emplace(std::vector<std::string>{"--port", "0", "--tls-cert", LOCAL_SERVICES_SERVER_CERT, "--tls-key",
                                               LOCAL_SERVICES_SERVER_KEY});
    base_ = services_->FirstLine(kTimings.listening).value_or("");
    ASSERT_EQ(base_.rfind("https://127.0.0.1:", 0), 0u) << base_ << services_->Errors();
    buildTls_.caPem = testsupport::ReadFile(LOCAL_SERVICES_CA_CERT);
    buildTls_.serverCertificatePem = testsupport::ReadFile(LOCAL_SERVICES_SERVER_CERT);
    ASSERT_FALSE(buildTls_.caPem.empty());
  }
  void TearDown() override {
    platform::ResetLocalServicesTlsForTesting();
    if (services_) {
      services_->Signal(SIGTERM);
      EXPECT_EQ(services_->ExitCode(kTimings.exit), 0);
    }
  }

  std::optional<Program> services_;
  std::string base_;
  platform::LocalServicesTls buildTls_;
};

TEST_F(BuildTlsTest, TheTransportTrustsTheServicesThroughTheBuildsCa) {
  const std::string features = testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/features.xml");
  platform::SetLocalServicesTlsForTesting({});
  const platform::HttpTransferResult refused = Request("GET", base_ + kFeaturesPath);
  EXPECT_EQ(refused.error, platform::HttpStreamError::kSslNoRootCertificate) << refused.errorText;

  platform::SetLocalServicesTlsForTesting(buildTls_);
  const platform::HttpTransferResult trusted = Request("GET", base_ + kFeaturesPath);
  EXPECT_EQ(trusted.httpStatus, 200) << trusted.errorText;
  EXPECT_EQ(trusted.body, features);
}

TEST_F(BuildTlsTest, AWebViewTrustsTheServicesThroughTheBuildsCertificate) {
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  if (gtk_init_check(nullptr, nullptr) == FALSE) GTEST_SKIP() << "no display to show web views on";
  ui::MarkMainThread();
  // The views share one web context, which keeps what it was told to accept: the refusals come first.
  const std::unique_ptr<testsupport::TestCertificateAuthority> other =
      testsupport::TestCertificateAuthority::Create("Other CA");
  ASSERT_NE(other, nullptr);
  struct Case {
    const char* name;
    platform::LocalServicesTls tls;
  };
  const Case refusals[] = {
      {"a build without the environment", {}},
      {"a certificate that another CA issued", {other->certificatePem(), buildTls_.serverCertificatePem}},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    platform::SetLocalServicesTlsForTesting(c.tls);
    const Outcome refused = LoadInWebView(base_ + kFeaturesPath);
    EXPECT_TRUE(refused.done);
    EXPECT_FALSE(refused.complete);
    EXPECT_EQ(refused.code, QUILUtils::UIUtils::kURLErrorServerCertificateHasUnknownRoot);
  }

  platform::SetLocalServicesTlsForTesting(buildTls_);
  const Outcome trusted = LoadInWebView(base_ + kFeaturesPath + std::string("?again"));
  EXPECT_TRUE(trusted.complete) << trusted.code;
}

}  // namespace
