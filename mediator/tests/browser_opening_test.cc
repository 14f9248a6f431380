// Links of the pages in the browser: which links are web links and which are the maker's web site, and the
// carousel's and the search panel's links through the mediator, signed in with a jump token of the identity
// stand-in where the page asks for it.
#include "mediator/browser_opening.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mediator/tests/view_mediator_test_support.h"

namespace mediator_test {
namespace {

// Runs each link through both checks. The maker's domain counts only over https and only as the
// whole host or after a dot, so "evil-morva.com" and "morva.com.evil.test" fail, as does the
// domain standing in a path or a query. A user name before the host makes the link no web link at
// all.
TEST(BrowserLinksTest, TheMakersSiteIsItsDomainOrTheEnvironmentsOwnSite) {
  // The environment's own site, the one place where plain http counts as the maker's. Scheme, host
  // and port must all agree: the rows with port 8481 and with https on 8480 are refused.
  const std::string local = "http://127.0.0.1:8480";
  const struct {
    const char* url;
    bool web;
    // Expected from IsMakerWebSite with the local site given. Each row that is true here is also a
    // web link.
    bool maker;
  } rows[] = {
      {"https://www.morva.com/x", true, true},
      {"https://a.b.morva.com", true, true},
      {"https://morva.com", true, true},
      {"HTTPS://WWW.MORVA.COM/x", true, true},
      {"https://www.morva.com:8443/x", true, true},
      {"https://evil-morva.com", true, false},
      {"https://morva.com.evil.test", true, false},
      {"https://morva.com@evil.test", false, false},
      {"https://evil.test/https://www.morva.com", true, false},
      {"https://evil.test?x=.morva.com", true, false},
      {"http://www.morva.com", true, false},
      {"http://127.0.0.1:8480/go/search", true, true},
      {"http://127.0.0.1:8481/go/search", true, false},
      {"https://127.0.0.1:8480/go/search", true, false},
      {"ftp://www.morva.com", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
      {"/usr/bin/xterm", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(mediator::IsWebLink(row.url), row.web);
    EXPECT_EQ(mediator::IsMakerWebSite(row.url, local), row.maker);
  }
  // Without a web site of the environment only the domain counts.
  EXPECT_FALSE(mediator::IsMakerWebSite("http://127.0.0.1:8480/x", ""));
  // An empty site does not switch off the domain rule.
  EXPECT_TRUE(mediator::IsMakerWebSite("https://www.morva.com/x", ""));
}

TEST(BrowserLinksTest, ASchemeIsNamedOnlyWhereTheLinkHasOne) {
  const struct {
    const char* url;
    const char* scheme;
  } rows[] = {{"HTTPS://x", "https"}, {"javascript:alert(1)", "javascript"}, {"view-source:x", "view-source"},
              {"/a:b", ""},           {"1http://x", ""},                     {"", ""},
              {"C:\\x", "c"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(mediator::LinkScheme(row.url), row.scheme);
  }
}

// Characters that have a meaning in a URL must be escaped in the search text. Written raw, "a
// b&x=1#f" would add a parameter "x" and turn everything from "#" on, locale and product included,
// into a fragment.
TEST(BrowserLinksTest, TheSearchTextStaysOneValue) {
  EXPECT_EQ(mediator::PelisSearchUrl("https://www.morva.com", "a b&x=1#f", "en_US", "Fk_l7"),
            "https://www.morva.com/go/search_pelis_panel?k=a%20b%26x%3D1%23f&sso_inbound=1&locale=en_US"
            "&x-product=Fk_l7");
  // Non-ASCII text is escaped byte by byte: the two UTF-8 bytes C3 BC become "%C3%BC". "/" and "?"
  // are escaped too.
  EXPECT_EQ(mediator::PelisSearchUrl("https://www.morva.com", "\xC3\xBC/?", "de_DE", "id"),
            "https://www.morva.com/go/search_pelis_panel?k=%C3%BC%2F%3F&sso_inbound=1&locale=de_DE&x-product=id");
}

// Gives each test a fresh environment with running services and a signed-in user, which the jump
// token cases need.
class OpenUrlInBrowserTest : public ::testing::Test {
 protected:
  // The services must run before the sign-in. The records are cleared last, so that a test sees
  // only what its own messages cause. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(env_.StartServices());
    ASSERT_TRUE(env_.SignIn());
    env_.ClearRecords();
  }

  size_t JumpRequests() const { return env_.RequestsTo(testsupport::IdentityStandIn::kJumpTokenPath).size(); }
  std::string Site() { return env_.services().BaseUrl(); }

  MediatorEnvironment env_;
};

// A jump token is requested only when the member is exactly "true" and the link belongs to the
// maker's site. When the token cannot be had, the plain link opens instead. The rows vary one of
// these conditions at a time, for carousel links and for searches.
TEST_F(OpenUrlInBrowserTest, ALinkOpensSignedInOnlyWhenAskedExactlyAndTheSiteIsTheMakers) {
  struct Row {
    const char* name;
    const char* message;
    std::string data;
    bool jumpFails;
    // What follows.
    bool jumpAsked;
    std::string opened;  // "jump": the stand-in's jump URL, without the analytics parameters
    // The link before the analytics parameters are added; for a search, the address built from the
    // search text, not the "url" member the page sent.
    std::string reportedUrl;
  };
  const std::string page = Site() + "/plans";
  // The analytics parameters follow "?" on a link without a query, as in
  // "/plans?mv=product&mv2=mlmc", and "&" on the search address, which already has one.
  const Row rows[] = {
      {"a plain link", "openUrlInBrowser",
       "{\"url\":\"" + page + "\",\"index\":\"1\",\"cardID\":\"c1\",\"type\":\"pelis\"}", false, false,
       page + "?mv=product&mv2=mlmc", page},
      {"signed in", "openUrlInBrowser",
       "{\"url\":\"" + page + "\",\"isAuthenticationRequired\":\"true\",\"type\":\"pelis\"}", false, true,
       "jump", page},
      {"\"True\" is not asking", "openUrlInBrowser",
       "{\"url\":\"" + page + "\",\"isAuthenticationRequired\":\"True\"}", false, false,
       page + "?mv=product&mv2=mlmc", page},
      {"no jump token", "openUrlInBrowser",
       "{\"url\":\"" + page + "\",\"isAuthenticationRequired\":\"true\",\"type\":\"pelis\"}", true, true,
       page + "?mv=product&mv2=mlmc", page},
      {"another site", "openUrlInBrowser",
       "{\"url\":\"https://evil-morva.com/x\",\"isAuthenticationRequired\":\"true\"}", false, false,
       "https://evil-morva.com/x?mv=product&mv2=mlmc", "https://evil-morva.com/x"},
      {"no web link", "openUrlInBrowser",
       "{\"url\":\"javascript:alert(1)\",\"isAuthenticationRequired\":\"true\"}", false, false, "",
       "javascript:alert(1)"},
      {"a search", "searchPelisInBrowser",
       "{\"url\":\"ignored\",\"searchQuery\":\"a b&x=1#f\",\"type\":\"pelis\",\"isAuthenticationRequired\":\"false\"}",
       false, false,
       Site() + "/go/search_pelis_panel?k=a%20b%26x%3D1%23f&sso_inbound=1&locale=en_US&x-product=" +
           kInstallerClientId + "&mv=product&mv2=mlmc",
       Site() + "/go/search_pelis_panel?k=a%20b%26x%3D1%23f&sso_inbound=1&locale=en_US&x-product=" +
           kInstallerClientId},
      {"a signed-in search", "searchPelisInBrowser",
       "{\"searchQuery\":\"lumera\",\"type\":\"pelis\",\"isAuthenticationRequired\":\"true\"}", false, true,
       "jump", Site() + "/go/search_pelis_panel?k=lumera&sso_inbound=1&locale=en_US&x-product=" + kInstallerClientId},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::IdentityStandIn::Fault fault;
    // The fault is set anew for each row, so the 500 of "no jump token" does not carry over to the
    // rows after it.
    if (row.jumpFails) fault.status = 500;
    env_.services().identity().SetFault(testsupport::IdentityStandIn::Endpoint::kJumpToken, fault);
    // Requests are counted as a difference, so those of earlier rows do not matter.
    const size_t jumpsBefore = JumpRequests();
    env_.ClearRecords();

    env_.mediator().onMessageFromView(row.message, row.data);

    // Has to be an ASSERT: the block below calls back() on the request list, which must not be
    // empty.
    ASSERT_EQ(JumpRequests() - jumpsBefore, row.jumpAsked ? 1u : 0u);
    if (row.jumpAsked) {
      const auto form = testsupport::IdentityStandIn::DecodeForm(
          env_.RequestsTo(testsupport::IdentityStandIn::kJumpTokenPath).back().body);
      const std::map<std::string, std::string> fields(form.begin(), form.end());
      EXPECT_EQ(fields.at("target_client_id"), "AnvdmbBnjirHjxjy6");  // the Pelis site
      // rfind with position 0 tests for a prefix, so the redirect target may carry more after the
      // page's link.
      EXPECT_EQ(fields.at("target_redirect_uri").rfind(row.reportedUrl, 0), 0u);
    }
    const std::vector<std::string> opened = env_.Opened();
    if (row.opened.empty()) {
      EXPECT_TRUE(opened.empty());
    } else if (row.opened == "jump") {
      ASSERT_EQ(opened.size(), 1u);
      // Only the fixed beginning of the jump URL is compared; the rest of the token is left open.
      EXPECT_EQ(opened[0].rfind(Site() + "/jump/jt_", 0), 0u) << opened[0];
      EXPECT_EQ(opened[0].find("mv=product"), std::string::npos);
    } else {
      // Comparing the whole list also proves that the link was opened just once.
      EXPECT_EQ(opened, std::vector<std::string>{row.opened});
    }
    // The page's link is reported, never the jump URL.
    const auto collections = env_.CollectionEvents();
    // One event is expected in every row, also for the "javascript:" link that opens nothing.
    ASSERT_EQ(collections.size(), 1u);
    EXPECT_EQ(collections[0].Property("lmi.screen_url"), row.reportedUrl);
    // Events of other types are skipped in the loop, so this flag is needed to fail the row when
    // the expected event is absent.
    bool serviceSeen = false;
    for (const auto& event : env_.QeltEvents()) {
      if (event.Property("eventType") != "open-url-in-browser") continue;
      serviceSeen = true;
      EXPECT_EQ(event.Property("brix-carousel-screen-url"), row.reportedUrl);
    }
    EXPECT_TRUE(serviceSeen);
  }
}

// Follows one click into both reports, the collection event and the service event, which name the
// same facts by different keys. Both forms of the index must come out as the text "4".
TEST_F(OpenUrlInBrowserTest, TheClickIsReportedWithTheCardAndTheLinkKind) {
  // The card's position as the page writes it: a text, or a number that the content frame passed on as one.
  for (const char* index : {"\"4\"", "4"}) {
    SCOPED_TRACE(index);
    env_.ClearRecords();
    // The index is pasted in as it stands, giving "index":"4" in the first round and "index":4 in
    // the second.
    env_.mediator().onMessageFromView(
        "openUrlInBrowser", std::string("{\"url\":\"https://www.morva.com/a\",\"index\":") + index +
                                ",\"cardID\":\"card-9\",\"type\":\"lmHome\",\"isAuthenticationRequired\":\"false\"}");
    EXPECT_EQ(env_.Opened().size(), 1u);
    const auto collections = env_.CollectionEvents();
    ASSERT_EQ(collections.size(), 1u);
    const std::map<std::string, std::string> expected = {
        {"event.context_guid", "open-url-in-browser"}, {"event.subcategory", "Carousel"},
        {"event.type", "click"},                        {"event.subtype", "learn-more"},
        {"event.value", "card-9"},                      {"ui.sequence", "4"},
        {"lmi.url_type", "lmHome"},                     {"lmi.screen_url", "https://www.morva.com/a"},
        {"lmi.authentication_required", "false"}};
    // Only the listed properties are compared; an event may carry others.
    for (const auto& [key, value] : expected) EXPECT_EQ(collections[0].Property(key), value) << key;
    const auto qelt = env_.QeltEvents();
    // This link asks for no sign-in, and exactly one service event is expected.
    ASSERT_EQ(qelt.size(), 1u);
    const std::map<std::string, std::string> service = {
        {"eventType", "open-url-in-browser"},         {"open-url-type", "lmHome"},
        {"brix-carousel-screen-url", "https://www.morva.com/a"}, {"authentication-required", "false"},
        {"brix-carousel-screen-index", "4"},          {"brix-carousel-screen-id", "card-9"}};
    for (const auto& [key, value] : service) EXPECT_EQ(qelt[0].Property(key), value) << key;
  }
}

// Covers empty and cut-off text, roots that are no object, an object or array where a plain member
// is read, a comment after the object, and a lone E9 byte, which is not valid UTF-8. Several rows
// hold a link that could be opened, so the whole message must be refused, not just the bad member.
TEST_F(OpenUrlInBrowserTest, DataThatIsNotAJsonObjectOfReadableMembersOpensNothing) {
  for (const char* data : {"", "{", "[1]", "null", "{\"url\":{}}", "{\"url\":\"https://www.morva.com\",\"index\":[4]}",
                           "{\"url\":\"https://www.morva.com\"} // x", "{\"url\":\"https://www.morva.com/caf\xE9\"}"}) {
    SCOPED_TRACE(data);
    env_.ClearRecords();
    env_.mediator().onMessageFromView("openUrlInBrowser", data);
    // The same data goes through the search message, which has to refuse it as well.
    env_.mediator().onMessageFromView("searchPelisInBrowser", data);
    EXPECT_TRUE(env_.Opened().empty());
    // Refused data leaves no analytics event, unlike a readable message whose link is not a web
    // link, which is still reported.
    EXPECT_TRUE(env_.analytics().Events().empty());
  }
}

}  // namespace
}  // namespace mediator_test
