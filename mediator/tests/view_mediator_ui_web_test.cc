// The interactive mediator with real web views in the installer's real windows under the test display: the
// installer's page starting up, the two layouts (snapshots of the window saved under the build's test-artifacts
// folder and checked not blank), keys typed right after each view swap and Enter on the quit confirmation, the
// quit confirmation over the sign-in strip, every view's cookie policy, the embedded sign-in ending at a redirect
// host that serves no page, the type-3 sign-in in its own window, and a sign-in page that answers 404.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/string_utils.h"
#include "mediator/tests/page_harness.h"
#include "mediator/tests/view_mediator_test_support.h"
#include "mediator/view_mediator_ui.h"
#include "testsupport/http_test_server.h"
#include "ui/app_controller.h"
#include "ui/bridge_origins.h"
#include "ui/fakes/app_controller_delegate_fake.h"
#include "ui/fakes/web_test_support.h"
#include "ui/window_host.h"

namespace mediator_test {
namespace {

using QUILUtils::UIUtils::HtmlView;

// The window's page views as the window shows them: each visible view's drawing at its place, in the order they
// lie over each other. Saved as <artifacts>/<name>.png when a name is given.
struct WindowPicture {
  static constexpr int kWidth = 446;
  static constexpr int kHeight = 680;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);

  WindowPicture(const std::vector<ui::NativeView>& views, const std::string& name) {
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    for (ui::NativeView view : views) {
      GtkWidget* widget = GTK_WIDGET(view);
      if (!gtk_widget_is_drawable(widget)) continue;
      GtkAllocation place{};
      gtk_widget_get_allocation(widget, &place);
      cairo_surface_t* drawing = uitest::ViewSnapshot(view);
      if (drawing == nullptr) continue;
      cairo_set_source_surface(cr, drawing, place.x, place.y);
      cairo_rectangle(cr, place.x, place.y, place.width, place.height);
      cairo_fill(cr);
      cairo_surface_destroy(drawing);
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (!name.empty()) {
      g_mkdir_with_parents(TEST_ARTIFACTS_DIR, 0755);
      cairo_surface_write_to_png(surface, (std::string(TEST_ARTIFACTS_DIR) + "/" + name + ".png").c_str());
    }
  }
  ~WindowPicture() { cairo_surface_destroy(surface); }
  WindowPicture(const WindowPicture&) = delete;
  WindowPicture& operator=(const WindowPicture&) = delete;

  // 0xRRGGBB at (x, y).
  uint32_t Pixel(int x, int y) const {
    const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const uint32_t*>(row)[x] & 0xffffff;
  }
  bool Varied() const {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (Pixel(x, y) != Pixel(0, 0)) return true;
      }
    }
    return false;
  }
};

// The sign-in pages' background.
constexpr uint32_t kSignInGreen = 0x22aa66;

struct Allocation {
  int width, height, x, y;
  bool operator==(const Allocation&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Allocation& a) {
  return out << a.width << "x" << a.height << "@" << a.x << "," << a.y;
}
Allocation AllocationOf(ui::NativeView view) {
  GtkAllocation allocation{};
  gtk_widget_get_allocation(GTK_WIDGET(view), &allocation);
  return {allocation.width, allocation.height, allocation.x, allocation.y};
}

using testsupport::HttpReply;

// An HTML page in the colours of the identity stand-in.
HttpReply Page(const std::string& body, int status = 200) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  reply.body = "<!DOCTYPE html><html><body style=\"background:#22aa66;color:#fff;font:20px sans-serif\">" + body +
               "</body></html>";
  return reply;
}

// The installer's windows and delegate, the mediators' environment, and the interactive mediator with real views
// over the installer's page; an identity host on the loopback with the sign-in pages of each test.
class MediatorWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!uitest::StartGtk()) GTEST_SKIP() << "no display (the test command runs under Xvfb)";
    ui::BridgeOrigins origins;
    origins.AdmitFolder(pagetest::PagesDir());
    ui::SetBridgeOriginsForTesting(origins);
    host_ = std::make_unique<ui::GtkWindowHost>();
    controller_ = std::make_unique<ui::AppController>(*host_, shell_);
    env_ = std::make_unique<MediatorEnvironment>();
    env_->context().launchConfig.setValue("productName", "Lumera Demo");
    ASSERT_TRUE(identity_.Start());
  }
  void TearDown() override {
    if (env_) env_->UseMediator(nullptr);
    mediator_.reset();
    env_.reset();
    controller_.reset();
    host_.reset();
    uitest::Drain();
    ui::SetBridgeOriginsForTesting(std::nullopt);
  }

  // The identity environment LOCAL with its hosts at the identity server and the redirect base given.
  void UseIdentity(const std::string& redirectBase) {
    const std::string table = env_->sandbox().Join("identity_services.xml");
    testsupport::WriteFile(table, "<identityServices><redirectBase>" + redirectBase +
                                      "</redirectBase><environment name=\"LOCAL\"><identityHost>" +
                                      identity_.BaseUrl() + "</identityHost><delegatedHost>" + identity_.BaseUrl() +
                                      "</delegatedHost></environment></identityServices>");
    SetIdentityServicesFileForTesting(table);
    env_->profile().setEnvironment("LOCAL");
    env_->context().launchConfig.setEnvironment("LOCAL");
  }
  void ServeSignInPage(const HttpReply& reply) {
    identity_.Route("GET", "/tavo/authorize/v1/", [reply](const testsupport::RecordedRequest&) { return reply; });
  }

  // The mediator made, its views made in the main window, the installer's page started ("initialize" taken).
  void StartInstaller() {
    ViewMediatorUI::Parts parts;
    parts.makeView = [this](const std::string& name) {
      auto view = std::make_unique<HtmlView>();
      views_[name] = view.get();
      return view;
    };
    char name[] = "Install";
    char* argv[] = {name};
    mediator_ = std::make_unique<ViewMediatorUI>(env_->mediatorContext(), 1, argv, std::move(parts));
    env_->UseMediator(mediator_.get());
    mediator_->setLocalizationText(pagetest::DictionaryText("en_US"));
    mediator_->initViews(host_->mainView(), pagetest::PageHarness::MainPageUrl());
    ASSERT_TRUE(uitest::RunUntil([this] { return env_->lateStarts().WorkflowStarts() > 0; }));
    ASSERT_TRUE(uitest::RunUntil([this] { return Eval("main", "String(document.body.classList.contains('uninitialised'))") == "false"; }));
  }
  std::string Eval(const std::string& view, const std::string& script) {
    return uitest::Evaluate(views_.at(view)->getWebView(), script);
  }
  std::string VisibleScreens() {
    return Eval("main",
                "Array.from(document.querySelectorAll('.screen')).filter(function(s){return !s.hidden;})"
                ".map(function(s){return s.id;}).join(',')");
  }
  bool Visible(const std::string& view) { return gtk_widget_get_visible(GTK_WIDGET(views_.at(view)->getWebView())); }
  WorkflowState State() { return env_->record().state.load(); }
  static std::string ClosedLoopbackBase() {
    testsupport::HttpTestServer gone;
    if (!gone.Start()) return "";
    return gone.BaseUrl();
  }

  std::unique_ptr<ui::GtkWindowHost> host_;
  // The application behind the shell: it has no part in what the mediator's tests look at.
  ui::FakeAppControllerDelegate shell_;
  std::unique_ptr<ui::AppController> controller_;
  std::unique_ptr<MediatorEnvironment> env_;
  testsupport::HttpTestServer identity_;
  std::map<std::string, HtmlView*> views_;
  std::unique_ptr<ViewMediatorUI> mediator_;
};

TEST_F(MediatorWebTest, TheMainLayoutAndTheSignInLayoutWithThePollingStrip) {
  UseIdentity(ClosedLoopbackBase() + "/");
  ServeSignInPage(Page("<h1>Sign in</h1><p>to the identity stand-in</p>"));
  StartInstaller();
  EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(host_->mainWindow()))), "Lumera Demo Installer");

  mediator_->showSignInScreen();
  ASSERT_TRUE(uitest::RunUntil([this] { return env_->record().screen.load() == WorkflowScreen::POMO_SCREEN; }));
  ASSERT_TRUE(uitest::RunUntil([this] { return Visible("tavo") && !Visible("main"); }));

  // Web single sign-on: the page's polling strip stays above the sign-in view.
  mediator_->showSSOInfo = true;
  mediator_->showTavoView();
  ASSERT_TRUE(uitest::RunUntil([this] {
    return AllocationOf(views_["main"]->getWebView()) == (Allocation{446, 110, 0, 0}) &&
           AllocationOf(views_["tavo"]->getWebView()) == (Allocation{446, 570, 0, 110});
  })) << AllocationOf(views_["main"]->getWebView()) << " " << AllocationOf(views_["tavo"]->getWebView()) << " parent "
     << AllocationOf(host_->mainView());
  EXPECT_TRUE(Visible("main"));
  ASSERT_TRUE(uitest::RunUntil([this] { return VisibleScreens() == "screen-websso"; })) << VisibleScreens();
  // The views draw after their new layout: the picture is taken once the sign-in page shows below the strip.
  const std::vector<ui::NativeView> views = {views_["main"]->getWebView(), views_["tavo"]->getWebView()};
  EXPECT_TRUE(uitest::RunUntil([&] { return WindowPicture(views, "").Pixel(200, 400) == kSignInGreen; }));
  {
    WindowPicture picture(views, "mediator_sign_in_layout_with_polling_strip");
    EXPECT_TRUE(picture.Varied());
    EXPECT_EQ(picture.Pixel(200, 400), kSignInGreen);
    EXPECT_NE(picture.Pixel(200, 60), kSignInGreen);
  }

  mediator_->showMainView();
  ASSERT_TRUE(uitest::RunUntil(
      [this] { return AllocationOf(views_["main"]->getWebView()) == (Allocation{446, 680, 0, 0}); }));
  EXPECT_FALSE(Visible("tavo"));
  EXPECT_EQ(mediator_->visibleView(), ViewMediatorUI::kMainViewShown);
  EXPECT_TRUE(uitest::RunUntil([&] { return WindowPicture(views, "").Pixel(200, 400) != kSignInGreen; }));
  WindowPicture picture(views, "mediator_main_layout");
  EXPECT_TRUE(picture.Varied());
}

// Typing right after a view swap reaches the page shown: the sign-in page after the swap to it, the quit
// confirmation after the swap back (Enter keeps the install), the sign-in page below the polling strip after the
// next swap, and the type-3 page in its own window.
TEST_F(MediatorWebTest, KeysTypedRightAfterEachViewSwapReachThePageShown) {
  UseIdentity(ClosedLoopbackBase() + "/");
  const std::string field = "<input id='user' autofocus><script>document.getElementById('user').focus();</script>";
  ServeSignInPage(Page(field));
  identity_.Route("GET", "/provider", [field](const testsupport::RecordedRequest&) { return Page(field); });
  StartInstaller();
  GtkWidget* window = GTK_WIDGET(host_->mainWindow());
  env_->record().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  mediator_->showSignInScreen();
  ASSERT_TRUE(uitest::RunUntil([this] { return Visible("tavo") && !Visible("main"); }));
  ASSERT_TRUE(uitest::RunUntil([this] { return Eval("tavo", "document.activeElement.id") == "user"; }));
  uitest::TypeText(window, "ann7");
  EXPECT_TRUE(uitest::RunUntil([this] { return Eval("tavo", "document.getElementById('user').value") == "ann7"; }))
      << Eval("tavo", "document.getElementById('user').value");

  mediator_->showQuitConfirmation();
  ASSERT_TRUE(uitest::RunUntil([this] { return Visible("main") && !Visible("tavo"); }));
  ASSERT_TRUE(uitest::RunUntil([this] { return Eval("main", "document.activeElement.id") == "quit-no"; }));
  uitest::PressKey(window, GDK_KEY_Return);
  EXPECT_TRUE(uitest::RunUntil([this] { return env_->record().uiAction.load() == UIAction::kQuitDeclined; }));
  EXPECT_EQ(env_->record().quitConfirmed.load(), 0);

  // Back to the sign-in page, now below the polling strip: the strip's page had the keys.
  Eval("tavo", "document.getElementById('user').value = ''");
  mediator_->showSSOInfo = true;
  mediator_->showTavoView();
  ASSERT_TRUE(uitest::RunUntil([this] { return Visible("tavo") && Visible("main"); }));
  uitest::TypeText(window, "b8");
  EXPECT_TRUE(uitest::RunUntil([this] { return Eval("tavo", "document.getElementById('user').value") == "b8"; }))
      << Eval("tavo", "document.getElementById('user').value");

  // The type-3 page in its window, which comes up when the provider's page has loaded.
  mediator_->initTavoType3View(identity_.BaseUrl() + "/provider", "Sign in");
  GtkWidget* type3Window = GTK_WIDGET(host_->tavoType3Window());
  ASSERT_TRUE(uitest::RunUntil([type3Window] { return gtk_widget_get_mapped(type3Window) != FALSE; }));
  ASSERT_TRUE(uitest::RunUntil([this] { return Eval("tavoType3", "document.activeElement.id") == "user"; }));
  uitest::TypeText(type3Window, "c9");
  EXPECT_TRUE(uitest::RunUntil([this] { return Eval("tavoType3", "document.getElementById('user').value") == "c9"; }))
      << Eval("tavoType3", "document.getElementById('user').value");
}

// A quit confirmation raised over the sign-in strip: the page takes the whole window, and the strip's screen behind
// the dialog is a centred one, not the strip stretched over the window.
TEST_F(MediatorWebTest, TheQuitConfirmationOverTheSignInStripShowsAWholeWindowScreenBehindIt) {
  UseIdentity(ClosedLoopbackBase() + "/");
  ServeSignInPage(Page("<h1>Sign in</h1>"));
  StartInstaller();
  mediator_->showSSOInfo = true;
  mediator_->showTavoView();
  ASSERT_TRUE(uitest::RunUntil([this] { return VisibleScreens() == "screen-websso"; }));
  ASSERT_TRUE(uitest::RunUntil(
      [this] { return Eval("main", "getComputedStyle(document.getElementById('screen-websso')).flexDirection") == "row"; }));

  mediator_->showQuitConfirmation();
  ASSERT_TRUE(uitest::RunUntil(
      [this] { return AllocationOf(views_["main"]->getWebView()) == (Allocation{446, 680, 0, 0}) && !Visible("tavo"); }));
  ASSERT_TRUE(uitest::RunUntil([this] {
    return Eval("main", "String(document.getElementById('dialog-quit').open)") == "true";
  }));
  EXPECT_TRUE(uitest::RunUntil([this] {
    return Eval("main", "getComputedStyle(document.getElementById('screen-websso')).flexDirection") == "column";
  }));
  const std::vector<ui::NativeView> views = {views_["main"]->getWebView(), views_["tavo"]->getWebView()};
  WindowPicture picture(views, "mediator_quit_over_the_sign_in_strip");
  EXPECT_TRUE(picture.Varied());
  EXPECT_NE(picture.Pixel(200, 400), kSignInGreen);
}

// Every view takes every cookie, on the website data it uses itself (each view browses privately).
TEST_F(MediatorWebTest, EachLiveViewTakesEveryCookie) {
  UseIdentity(ClosedLoopbackBase() + "/");
  StartInstaller();
  mediator_->initTavoType3View(identity_.BaseUrl() + "/provider", "Sign in");
  for (const char* name : {"main", "tavo", "tavoType3"}) {
    SCOPED_TRACE(name);
    WebKitWebView* view = WEBKIT_WEB_VIEW(views_.at(name)->getWebView());
    ASSERT_NE(view, nullptr);
    WebKitCookieManager* cookies =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
    struct Pending {
      bool done = false;
      WebKitCookieAcceptPolicy policy = WEBKIT_COOKIE_POLICY_ACCEPT_NEVER;
    } pending;
    webkit_cookie_manager_get_accept_policy(
        cookies, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Pending*>(data);
          out->policy = webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          out->done = true;
        },
        &pending);
    ASSERT_TRUE(uitest::RunUntil([&] { return pending.done; }));
    EXPECT_EQ(pending.policy, WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
  }
}

TEST_F(MediatorWebTest, TheEmbeddedSignInEndsAtARedirectHostThatServesNoPage) {
  const std::string base = ClosedLoopbackBase();
  UseIdentity(base + "/");
  ServeSignInPage(Page("<h1>Signing in</h1><script>setTimeout(function(){location.href='" + base +
                       "/?device_token=dt-web-1&state=s';},50);</script>"));
  StartInstaller();
  env_->record().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  mediator_->showSignInScreen();
  ASSERT_TRUE(uitest::RunUntil([this] { return State() == WorkflowState::SIGNIN_COMPLETE; }));
  EXPECT_EQ(env_->profile().getDeviceToken(), "dt-web-1");
  EXPECT_EQ(env_->record().screen.load(), WorkflowScreen::SPINNER_AFTER_POMO_SCREEN);
  EXPECT_TRUE(Visible("main"));
  EXPECT_FALSE(Visible("tavo"));
  ASSERT_TRUE(uitest::RunUntil([this] { return VisibleScreens() == "screen-spinner"; })) << VisibleScreens();
}

TEST_F(MediatorWebTest, TheTypeThreeSignInRunsInItsOwnWindowUntilTheFinalRedirect) {
  // The redirect base lies on the identity server, below a path, and answers a page.
  const std::string base = identity_.BaseUrl() + "/landing";
  UseIdentity(base + "/");
  identity_.RoutePrefix("GET", "/landing", [](const testsupport::RecordedRequest&) {
    return Page("<p>Signed in.</p>");
  });
  identity_.Route("GET", "/provider", [base](const testsupport::RecordedRequest&) {
    return Page("<h1>Another provider</h1><script>setTimeout(function(){location.href='" + base +
                "/?device_token=dt-type3';},100);</script>");
  });
  std::string provider = identity_.BaseUrl() + "/provider";
  StringUtils::GetURLEncodedString(provider);
  ServeSignInPage(Page("<script>location.href='" + base + "/type3?target=" + provider + "';</script>"));
  StartInstaller();
  env_->record().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  mediator_->showSignInScreen();
  ASSERT_TRUE(uitest::RunUntil([this] { return mediator_->visibleView() == ViewMediatorUI::kTavoType3WindowUp; }));
  EXPECT_EQ(State(), WorkflowState::SHOWING_TYPE3_SIGNIN_SCREEN);
  ASSERT_TRUE(uitest::RunUntil([this] { return gtk_widget_get_visible(GTK_WIDGET(host_->tavoType3Window())); }));
  ASSERT_TRUE(uitest::RunUntil([this] { return State() == WorkflowState::SIGNIN_COMPLETE; }));
  EXPECT_EQ(env_->profile().getDeviceToken(), "dt-type3");
  ASSERT_TRUE(uitest::RunUntil([this] { return !gtk_widget_get_visible(GTK_WIDGET(host_->tavoType3Window())); }));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host_->mainWindow())));
  EXPECT_EQ(mediator_->visibleView(), ViewMediatorUI::kMainViewShown);
}

TEST_F(MediatorWebTest, ASignInPageThatIsNotFoundShowsTheErrorAndStartsTheSignInAgain) {
  UseIdentity(ClosedLoopbackBase() + "/");
  ServeSignInPage(Page("<h1>Not found</h1>", 404));
  StartInstaller();
  env_->record().state = WorkflowState::SHOWING_SIGNIN_SCREEN;
  mediator_->showSignInScreen();
  ASSERT_TRUE(uitest::RunUntil([this] { return State() == WorkflowState::START_SIGNIN_WORKFLOW; }));
  EXPECT_EQ(env_->record().uiAction.load(), UIAction::kAlertShown);
  ASSERT_TRUE(uitest::RunUntil([this] {
    return Eval("main",
                "Array.from(document.querySelectorAll('dialog')).filter(function(d){return d.open;}).length") == "1";
  }));
  EXPECT_FALSE(Visible("tavo"));
}

}  // namespace
}  // namespace mediator_test
