// The applet host's products and features data against the local services: the requests (platform, person GUID,
// headers), the static copy's fallback, the catalogue's answer for the product, the disk cache, the feature flags
// (apps actions, the desktop service's pre-launch, the self-update rules) and what bad answers change.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "applet_host/lmim_message_manager.h"
#include "applet_host/tests/lmim_test_environment.h"
#include "foundation/xml_parser.h"
#include "platform/fakes/uname_fake.h"

namespace {

using lmim_test::Environment;
using testsupport::LocalServices;
using Endpoint = testsupport::LocalServices::Endpoint;

// The part of the catalogue request that does not depend on the machine or the user. A row's query
// is appended and the whole target compared as one text, so the order of the parameters is fixed
// as well.
constexpr char kCataloguePrefix[] =
    "/morva-glim-external/core/v4/products/all?channel=lmm&channel=sti&channel=services&channel=mobileApps";

// Sets the status and leaves the other members at their defaults. A default Fault changes nothing,
// which is how tests switch an endpoint back to serving its fixture.
LocalServices::Fault Status(int status) {
  LocalServices::Fault fault;
  fault.status = status;
  return fault;
}
// Replaces the served text and keeps the default status, so the host sees a successful download
// with this content.
LocalServices::Fault Body(const std::string& body) {
  LocalServices::Fault fault;
  fault.body = body;
  return fault;
}
LocalServices::Fault NotXml() {
  LocalServices::Fault fault;
  fault.notXml = true;
  return fault;
}

// One feature entry; its data goes in as text.
struct Entry {
  // When empty, Features leaves the attribute out altogether, which gives an entry without an id
  // rather than one with an empty id.
  std::string id;
  std::string state;
  std::string data;
};

// Builds the response through the XML writer. With no entries it is still a well-formed document
// holding just the root, which the host must treat as a valid answer and not as a failed download.
std::string Features(const std::vector<Entry>& entries) {
  QUILUtils::XMLParser document;
  void* root = nullptr;
  std::string xml;
  document.initWithXMLString("<feature-response/>");
  document.getRootNode(root);
  for (const Entry& entry : entries) {
    void* node = nullptr;
    document.addChildToNode("feature-entry", "", root, node);
    if (!entry.id.empty()) document.addAttributeToNode(node, "id", entry.id);
    if (!entry.state.empty()) document.addAttributeToNode(node, "state", entry.state);
    // As text, the data may be JSON, XML or a broken piece of either without harming the response
    // around it. The host has to parse it a second time, and that inner parse is what the rows
    // with bad data are about.
    document.addChildToNode("data", entry.data, node);
  }
  document.getXMLString(xml);
  return xml;
}

// An enabled self-update entry.
Entry Update(const std::string& id, const std::string& version, const std::string& rule) {
  // The rule is a version range: a square bracket includes its bound, a round one excludes it, and
  // a side left empty is open. Update with a, 5.4.0 and [-] gives an entry named
  // com.morva.lmd.update.a that offers 5.4.0 to every system version.
  return {"com.morva.lmd.update." + id, "ENABLED",
          "{\"version\": \"" + version + "\", \"rules\": {\"osx10\": \"" + rule + "\"}}"};
}

// The host's answer to a question, asked directly.
std::string Ask(LMIMMessageManager& host, const std::string& name, const std::string& payload) {
  // Calls processMessage on the caller's own thread, with no core loaded, so the tests here can
  // question a host that was never initialised. A question without an answer leaves the output
  // text empty.
  VaskSDK::MessageObject message;
  message.targetType = "Applet";
  message.targetAppletID = "LMIM";
  message.sourceAppletID = "AppsPanel_BL";
  message.messageName = name;
  message.payload = payload;
  VaskSDK::AppletMessageOutput output;
  host.processMessage(message.convertToMessageStruct(), output);
  return output.text;
}

// Gives the actions of one phase of one list; a list or phase the host does not know gives an
// empty text.
std::string Actions(LMIMMessageManager& host, const std::string& listID, const std::string& phase) {
  return Ask(host, "GetActionsForId",
             "<data><actionListID>" + listID + "</actionListID><phase>" + phase + "</phase></data>");
}

// The rows of a test share one environment, and faults, configuration and recorded requests carry
// over from row to row. A row therefore sets again whatever it depends on, or counts from where
// the previous one stopped.
class LMIMProductsDataTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against local
  // services that did not start.
  void SetUp() override { ASSERT_TRUE(env_.ok()); }

  // The hosts keep working with this environment's context. They are locals of the test bodies and
  // so are destroyed before it.
  Environment env_;
};

// Both catalogue places are made to fail, so one products fetch shows the service's request and
// the static copy's; the features request follows. All three are then checked for target and
// headers.
TEST_F(LMIMProductsDataTest, TheRequestsNameThePlatformAndCarryTheHeadersTheServicesExpect) {
  const struct Case {
    const char* name;
    // The machine name selects both the platform list in the query and the folder of the static
    // copy: x86_64 leads to osx10-64, aarch64 to macarm64 with the Intel platforms still listed
    // after it.
    const char* machine;
    // When empty, the personGuid parameter is missing altogether. Otherwise the value is
    // percent-encoded: G&platform=x arrives as G%26platform%3Dx and cannot add a second platform
    // parameter.
    const char* personGuid;
    const char* token;
    std::string query;  // after the service's own query
    const char* fallback;
  } cases[] = {
      {"Intel with a person GUID", "x86_64", "8C1F2E3D-4B5A-6978-9A0B-1C2D3E4F5A6B", lmim_test::kAccessToken,
       "&platform=osx10-64,osx10&_type=xml&productType=Desktop&personGuid=8C1F2E3D-4B5A-6978-9A0B-1C2D3E4F5A6B"
       "&payload=true",
       "/products/all/mlmc/osx10-64/response.xml"},
      {"Arm without one, signed out", "aarch64", "", "",
       "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true&_type=xml&productType=Desktop"
       "&payload=true",
       "/products/all/mlmc/macarm64/response.xml"},
      {"a person GUID that would add a parameter goes in as one value", "x86_64", "G&platform=x", "",
       "&platform=osx10-64,osx10&_type=xml&productType=Desktop&personGuid=G%26platform%3Dx&payload=true",
       "/products/all/mlmc/osx10-64/response.xml"},
  };
  platform::FakeUname uname;
  // The static copy is asked only after the service has failed. It fails too, so neither place
  // supplies a catalogue in this test.
  env_.services().SetFault(Endpoint::kCatalogue, Status(500));
  env_.services().SetFault(Endpoint::kStaticCatalogue, Status(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uname.Set(platform::UnameInfo{c.machine, "6.1.0"});
    env_.context().SetPersonGuid(c.personGuid);
    env_.context().SetAccessToken(c.token);
    // The services keep the requests of earlier rows, so the row's own are those recorded after
    // this point.
    const size_t before = env_.Gets().size();
    LMIMMessageManager host(env_.context());
    host.fetchProductsData();
    host.fetchFeaturesData();

    const std::vector<testsupport::RecordedRequest> all = env_.Gets();
    const std::vector<testsupport::RecordedRequest> requests(all.begin() + static_cast<long>(before), all.end());
    // A lower bound, not an exact count: one for the catalogue, one for its static copy and one
    // for the features. The loop below picks the first request to each of the latter two, so
    // repeated attempts do not disturb it.
    ASSERT_GE(requests.size(), 3u);
    // The catalogue service first, then its static copy, then the features.
    EXPECT_EQ(requests.front().target, kCataloguePrefix + c.query);
    std::optional<testsupport::RecordedRequest> fallback;
    std::optional<testsupport::RecordedRequest> features;
    for (const testsupport::RecordedRequest& request : requests) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (!fallback && request.Path().rfind("/products/", 0) == 0) fallback = request;
      if (!features && request.Path() == lmim_test::kFeaturesPath) features = request;
    }
    // Fatal, because the lines below dereference both optionals.
    ASSERT_TRUE(fallback);
    ASSERT_TRUE(features);
    EXPECT_EQ(fallback->target, c.fallback);
    EXPECT_EQ(features->Query(), "");

    for (const testsupport::RecordedRequest& request : {requests.front(), *fallback, *features}) {
      SCOPED_TRACE(request.target);
      const bool isFeatures = request.Path() == lmim_test::kFeaturesPath;
      EXPECT_EQ(request.Header("x-morva-app-id"), "LumeraInstaller");
      EXPECT_EQ(request.Header("Accept"), "application/xml");
      // Only the features request carries the application version. An empty optional means that
      // the header is absent, not that it is blank.
      EXPECT_EQ(request.Header("x-morva-app-version"),
                isFeatures ? std::optional<std::string>("5.3.0.48") : std::nullopt);
      // Looks at the token's first character: a signed-out user must send no Authorization header
      // at all, rather than a Bearer without a token.
      EXPECT_EQ(request.Header("Authorization"),
                *c.token ? std::optional<std::string>(std::string("Bearer ") + c.token) : std::nullopt);
    }
  }
  env_.ExpectNoSecretLogged();
}

// The product code goes into an XPath query, so quotes and brackets in it must count as plain
// characters. The code o'k still finds the id O'K, which shows both that a quote can be matched
// and that upper and lower case are not told apart.
TEST_F(LMIMProductsDataTest, TheCatalogueHoldsTheProductOnlyWhenItNamesIt) {
  const struct Case {
    const char* name;
    const char* sapCode;
    std::optional<LocalServices::Fault> catalogue;
    std::optional<LocalServices::Fault> staticCopy;
    // False needs a readable catalogue that lacks the product. When the catalogue is not XML, or
    // neither place delivers one, the host has no ground to deny the product and answers true.
    bool held;
  } cases[] = {
      {"the catalogue names it", lmim_test::kSapCode, std::nullopt, std::nullopt, true},
      {"a code that would rewrite the query", "x' or '1'='1", std::nullopt, std::nullopt, false},
      {"a code that would add every element", "x'] | //*['1'='1", std::nullopt, std::nullopt, false},
      {"a code with a quote, named so", "o'k",
       Body("<channels><channel><products><product id=\"O'K\"/></products></channel></channels>"), std::nullopt,
       true},
      {"a catalogue without products", lmim_test::kSapCode, Body("<channels/>"), std::nullopt, false},
      {"a catalogue that is not XML", lmim_test::kSapCode, NotXml(), std::nullopt, true},
      {"no catalogue after two failures", lmim_test::kSapCode, Status(500), Status(404), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.config().setValue("sapCode", c.sapCode);
    // A row without a fault passes a default one, which also clears what the row before it had
    // set.
    env_.services().SetFault(Endpoint::kCatalogue, c.catalogue.value_or(LocalServices::Fault()));
    env_.services().SetFault(Endpoint::kStaticCatalogue, c.staticCopy.value_or(LocalServices::Fault()));
    // A new host for each row: a host keeps its catalogue through failed downloads, so a shared
    // one would answer the last rows from an earlier row's data.
    LMIMMessageManager host(env_.context());
    host.fetchProductsData();
    EXPECT_EQ(host.isProductInProductsData(), c.held);
  }
}

TEST_F(LMIMProductsDataTest, AnEarlierCatalogueSurvivesTwoFailedDownloadsAndIsCachedAgain) {
  // The two catalogues differ only in the version, 1.0 here and 2.0 in the static copy, so a
  // comparison tells which of them the host holds.
  const std::string earlier =
      "<channels><channel><products><product id=\"LMBRIX\" version=\"1.0\"/></products></channel></channels>";
  const std::string fromTheCdn =
      "<channels><channel><products><product id=\"LMBRIX\" version=\"2.0\"/></products></channel></channels>";
  // One host goes through all three fetches, because the earlier catalogue survives in its memory.
  LMIMMessageManager host(env_.context());

  env_.services().SetFault(Endpoint::kCatalogue, Body(earlier));
  host.fetchProductsData();
  EXPECT_EQ(env_.CachedCatalogue(), earlier);

  // Both places fail: the earlier catalogue stays and is written to the cache again.
  env_.RemoveCachedCatalogue();
  // The cache file was removed just before, so finding the catalogue there afterwards proves that
  // it was written anew and not merely left alone.
  env_.services().SetFault(Endpoint::kCatalogue, Status(500));
  env_.services().SetFault(Endpoint::kStaticCatalogue, Status(404));
  // Counted before the fetch so that the check can show the static copy really was tried before
  // the host fell back on what it held.
  const size_t staticBefore = env_.GetsTo("/products/all/mlmc/osx10-64/response.xml").size();
  host.fetchProductsData();
  EXPECT_GT(env_.GetsTo("/products/all/mlmc/osx10-64/response.xml").size(), staticBefore);
  EXPECT_EQ(env_.CachedCatalogue(), earlier);
  // The cache file is one copy, the host's memory another; this asks for the second.
  EXPECT_EQ(Ask(host, "getDataforService", "<Service><name>product</name></Service>"), earlier);
  EXPECT_TRUE(env_.log().Has(lmim_test::kTag, 40,
                             "Unable to fetch the products data from GLIM server. Error code: 500. Fallback to static "
                             "CDN"));
  EXPECT_TRUE(
      env_.log().Has(lmim_test::kTag, 40, "Unable to fetch the products data from static CDN. Error code: 404"));

  // The static copy answers: it replaces the earlier one.
  env_.services().SetFault(Endpoint::kStaticCatalogue, Body(fromTheCdn));
  // The catalogue service still answers 500 here, so this result can come only from the static
  // copy.
  host.fetchProductsData();
  EXPECT_EQ(env_.CachedCatalogue(), fromTheCdn);
  EXPECT_TRUE(env_.log().Has(lmim_test::kTag, 30, "Successfully downloaded products data from static CDN"));
}

// The workflow's early catalogue thread and the install thread fetch at once while the core's threads ask for the
// catalogue: every answer is a whole catalogue and the cache reads back.
TEST_F(LMIMProductsDataTest, FetchesAtOnceAndTheCoresQuestionsMeanwhileSeeWholeCatalogues) {
  const std::string catalogue = testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/catalogue/all.xml");
  LMIMMessageManager host(env_.context());
  std::atomic<bool> fetching{true};
  // Written only by the asking thread and read after that thread is joined, so it needs no lock.
  std::vector<std::string> partial;  // answers that were neither nothing nor the catalogue
  std::thread asking([&] {
    while (fetching.load()) {
      const std::string answer = Ask(host, "getDataforService", "<Service><name>product</name></Service>");
      // An empty answer is allowed, since questions start before the first download is complete.
      // At most three bad answers are kept, enough to show in a failure without filling memory.
      if (!answer.empty() && answer != catalogue && partial.size() < 3) partial.push_back(answer);
    }
  });
  std::vector<std::thread> fetches;
  for (int i = 0; i < 2; ++i) fetches.emplace_back([&host] { host.fetchProductsData(); });
  for (std::thread& fetch : fetches) fetch.join();
  // The flag falls only after both fetches are joined, so questions are asked for their whole
  // duration. It has to fall before the asking thread is joined, or that join would never return.
  fetching.store(false);
  asking.join();
  EXPECT_EQ(partial, std::vector<std::string>{});
  // Both fetches write the same file, so a cache that equals the fixture shows that the writes did
  // not mix.
  EXPECT_EQ(env_.CachedCatalogue(), catalogue);
  EXPECT_TRUE(host.isProductInProductsData());
}

TEST_F(LMIMProductsDataTest, TheCatalogueIsCachedOutsideStageOnly) {
  const std::string catalogue = testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/catalogue/all.xml");
  const struct Case {
    const char* environment;
    // False for both spellings of the stage environment, STAGE and STG. The log line about
    // skipping must appear in exactly those rows.
    bool cached;
  } cases[] = {{"LOCAL", true}, {"STAGE", false}, {"STG", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment);
    // Without this, the file written by the LOCAL row would still be there and the stage rows
    // would seem to have cached.
    env_.RemoveCachedCatalogue();
    env_.log().Clear();
    env_.config().setEnvironment(c.environment);
    LMIMMessageManager host(env_.context());
    host.fetchProductsData();
    EXPECT_EQ(env_.CachedCatalogue(), c.cached ? std::optional<std::string>(catalogue) : std::nullopt);
    EXPECT_EQ(env_.log().Has(lmim_test::kTag, 10, "Skipping product data caching in stage"), !c.cached);
  }
  // Puts the configuration back, so that it does not stay on the last row's stage environment.
  env_.config().setEnvironment("LOCAL");
}

// An entry takes part when it is enabled, its id contains the self-update part, it has a version
// and its range holds the system's version. Of those, the highest version wins by numeric fields:
// 5.10.1 beats 5.9 because 10 is above 9, though as text it would lose. The version 5.4 equals
// 5.4.0, and the first of equals stays.
TEST_F(LMIMProductsDataTest, TheHighestCompatibleSelfUpdateVersionGoesToTheOtherProcess) {
  const struct Case {
    const char* name;
    const char* os;  // VERSION_ID of os-release
    // Their order matters where versions are equal, and for the warnings, which are logged in the
    // order of the entries.
    std::vector<Entry> entries;
    std::string version;  // "" none sent
    std::string feature = {};
    // The complete list of level 40 lines, in order, so the default also states that a row logs
    // none. Some entries are skipped silently: an empty rule, and a rule that is a number instead
    // of text. That is why the row with five entries of wrong types expects four warnings.
    std::vector<std::string> warnings = {};
  } cases[] = {
      {"an inclusive upper end holds the system", "11.0.0", {Update("a", "5.4.0", "[10.13.0-11.0.0]")}, "5.4.0",
       "com.morva.lmd.update.a"},
      {"an exclusive upper end does not", "11.0.0", {Update("a", "5.4.0", "[10.13.0-11.0.0)")}, ""},
      {"an exclusive lower end does not hold itself", "10.13.0", {Update("a", "5.4.0", "(10.13.0-]")}, ""},
      {"an open upper end holds what is above", "10.13.1", {Update("a", "5.4.0", "(10.13.0-]")}, "5.4.0",
       "com.morva.lmd.update.a"},
      {"bounds with fewer fields than the system", "2.0", {Update("a", "5.4.0", "[1.0-2.0]")}, "5.4.0",
       "com.morva.lmd.update.a"},
      {"the same bound excluded", "2.0", {Update("a", "5.4.0", "[1.0-2.0)")}, ""},
      {"versions compare as numbers", "12",
       {Update("older", "5.4.0", "[-]"), Update("newer", "5.10.1", "[-]"), Update("lower", "5.9", "[-]")}, "5.10.1",
       "com.morva.lmd.update.newer"},
      {"equal versions keep the first", "12", {Update("first", "5.4.0", "[-]"), Update("second", "5.4", "[-]")},
       "5.4.0", "com.morva.lmd.update.first"},
      {"rules that are no range are skipped, the others still count", "12",
       {Update("empty", "9.0.0", ""), Update("one", "9.1.0", "["), Update("bare", "9.2.0", "10.0"),
        Update("dash last", "9.3.0", "[10.0-"), Update("good", "5.4.0", "[10.0-13.0)")},
       "5.4.0", "com.morva.lmd.update.good",
       {"Inside checkFeatureList | Rule ([) of com.morva.lmd.update.one is not a version range; skipped",
        "Inside checkFeatureList | Rule (10.0) of com.morva.lmd.update.bare is not a version range; skipped",
        "Inside checkFeatureList | Rule ([10.0-) of com.morva.lmd.update.dash last is not a version range; skipped"}},
      {"disabled entries and data that is not JSON are skipped", "12",
       {{"com.morva.lmd.update.off", "DISABLED", "{\"version\": \"9.0.0\", \"rules\": {\"osx10\": \"[-]\"}}"},
        {"com.morva.lmd.update.lower", "enabled", "{\"version\": \"9.0.0\", \"rules\": {\"osx10\": \"[-]\"}}"},
        {"com.morva.lmd.update.broken", "ENABLED", "{\"version\": \"9.1.0\", \"rules\": "},
        Update("good", "5.4.0", "[-]")},
       "5.4.0", "com.morva.lmd.update.good", {"Inside checkFeatureList | Unable to parse featureJsonStr"}},
      {"members of another type count as missing", "12",
       {{"com.morva.lmd.update.number", "ENABLED", "{\"version\": 6, \"rules\": {\"osx10\": \"[-]\"}}"},
        {"com.morva.lmd.update.text", "ENABLED", "{\"version\": \"6.0\", \"rules\": \"[-]\"}"},
        {"com.morva.lmd.update.null", "ENABLED", "{\"version\": \"6.0\", \"rules\": null}"},
        {"com.morva.lmd.update.rule", "ENABLED", "{\"version\": \"6.0\", \"rules\": {\"osx10\": 7}}"},
        {"com.morva.lmd.update.array", "ENABLED", "[\"6.0\"]"}},
       "", "",
       {"Inside checkFeatureList | version is missing from featureValue",
        "Inside checkFeatureList | RulesNode is missing from featureValue",
        "Inside checkFeatureList | RulesNode is missing from featureValue",
        "Inside checkFeatureList | version is missing from featureValue"}},
      {"an id holding the self-update part anywhere is a rule; others and entries without an id are not", "12",
       {{"com.morva.lmd.upd", "ENABLED", "{\"version\": \"7.0\", \"rules\": {\"osx10\": \"[-]\"}}"},
        {"", "ENABLED", "{\"version\": \"7.1\", \"rules\": {\"osx10\": \"[-]\"}}"},
        {"x.com.morva.lmd.update", "ENABLED", "{\"version\": \"6.5\", \"rules\": {\"osx10\": \"[-]\"}}"}},
       "6.5", "x.com.morva.lmd.update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.SetOSVersion(c.os);
    env_.services().SetFault(Endpoint::kFeatures, Body(Features(c.entries)));
    // The warnings are compared as a whole list, so those of the previous row have to go first.
    env_.log().Clear();
    // The context keeps every version it was sent, across rows. What lies beyond this count was
    // sent by this row's fetch.
    const size_t sent = env_.context().DesktopAppVersions().size();
    LMIMMessageManager host(env_.context());
    host.fetchFeaturesData();

    const std::vector<std::string> versions = env_.context().DesktopAppVersions();
    const std::vector<std::string> added(versions.begin() + static_cast<long>(sent), versions.end());
    // At most one version goes out for each fetch, even when several entries match: only the
    // winner, not each candidate on the way to it.
    EXPECT_EQ(added, c.version.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.version});
    if (!c.version.empty()) {
      EXPECT_TRUE(env_.log().Has(lmim_test::kTag, 30,
                                 "Inside checkFeatureList | SelfUpdateVersion found for user: " + c.version +
                                     " for feature:" + c.feature));
    }
    EXPECT_EQ(env_.log().Texts(lmim_test::kTag, 40), c.warnings);
  }
}

// One host through a series of features responses: what each leaves of the pre-launch flag and the actions lists.
TEST_F(LMIMProductsDataTest, FeaturesThatAreBadOrRepeatedOnlyEverAddToWhatIsKnown) {
  // What the served features hold for afterInstall before launch. Later steps compare with it to
  // show that the list was not replaced.
  const std::string welcome =
      "<actions phase=\"beforeLaunch\"><action type=\"openUrl\" url=\"https://www.morva.com/welcome\"/></actions>";
  // One list with a single phase, as XML text. Features then stores it as the text of an entry's
  // data, not as child elements.
  const auto actionsData = [](const std::string& listID, const std::string& action) {
    return "<actionLists><actionList id=\"" + listID + "\"><actions phase=\"beforeLaunch\">" + action +
           "</actions></actionList></actionLists>";
  };
  // The same id as the next entry; they differ only in the case of the state. ENABLED turns the
  // flag on, while enabled counts as any other state and turns it off.
  const Entry preLaunchEnabled{"com.morva.quil.zeph.v1.prelaunchMDS", "ENABLED", ""};
  const Entry preLaunchLowerCase{"com.morva.quil.zeph.v1.prelaunchMDS", "enabled", ""};
  // The steps build on each other, so their order is part of the test: newList is unknown after
  // the first step and known only once the fourth has added it.
  const struct Step {
    const char* name;
    LocalServices::Fault features;
    // An entry for the pre-launch sets the flag either way; a response without one, or a failed
    // download, leaves the flag as it was.
    bool preLaunch;  // the flag afterwards
    std::vector<std::pair<std::string, std::string>> actions;  // (list, beforeLaunch actions) afterwards
    // False after the two failed downloads although the actions lists are still known: the lists
    // outlive a bad answer, the features document to evaluate does not. The next good response
    // makes it true again.
    bool evaluates;  // checkFeatureList on what is held answers true
  } steps[] = {
      {"the served features", LocalServices::Fault(), true, {{"afterInstall", welcome}, {"newList", ""}}, true},
      {"not XML: nothing changes", NotXml(), true, {{"afterInstall", welcome}}, false},
      {"the service fails: nothing changes", Status(500), true, {{"afterInstall", welcome}}, false},
      {"a list seen before keeps its actions, a new one is added",
       Body(Features({{"com.morva.quil.mlm.v1.appsActions", "ENABLED", actionsData("afterInstall", "<changed/>")},
                      {"com.morva.quil.mlm.v1.appsActions", "ENABLED",
                       actionsData("newList", "<action type=\"new\"/>")}})),
       true,
       {{"afterInstall", welcome},
        {"newList", "<actions phase=\"beforeLaunch\"><action type=\"new\"/></actions>"}},
       true},
      {"apps actions that are not XML are skipped",
       Body(Features({{"com.morva.quil.mlm.v1.appsActions", "ENABLED", "<actionLists>"}, preLaunchEnabled})), true,
       {{"afterInstall", welcome}}, true},
      {"a pre-launch state in lower case turns the flag off", Body(Features({preLaunchLowerCase})), false,
       {{"afterInstall", welcome}}, true},
      {"features without the pre-launch entry leave the flag", Body(Features({})), false, {}, true},
  };
  // Created once, outside the loop, because the test is about what one host still knows after each
  // further response.
  LMIMMessageManager host(env_.context());
  EXPECT_EQ(Actions(host, "afterInstall", "beforeLaunch"), "");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    env_.services().SetFault(Endpoint::kFeatures, step.features);
    host.fetchFeaturesData();
    EXPECT_EQ(env_.context().getDesktopServicePreLaunchFlag(), step.preLaunch);
    for (const auto& [listID, actions] : step.actions) EXPECT_EQ(Actions(host, listID, "beforeLaunch"), actions);
    // Asked last, since it evaluates the features once more; the flag and the actions checked
    // above are therefore the work of the fetch alone.
    EXPECT_EQ(host.checkFeatureList(), step.evaluates);
  }
  // The log is not cleared between the steps, so the line from the failing third step can be
  // looked up here.
  EXPECT_TRUE(env_.log().Has(lmim_test::kTag, 40, "Unable to fetch the features data from server. Error code: 500"));
}

}  // namespace
