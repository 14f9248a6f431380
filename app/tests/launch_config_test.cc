// The launch configuration: sources and precedence, typed getters, experiment flags, environments and service
// addresses, and the context GUID under concurrent first use.
#include "app/launch_config.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/fakes/application_context_fake.h"
#include "app/tests/app_test_support.h"

namespace {

constexpr char kStageHost[] = "https://api.stage.test";
constexpr char kQEHost[] = "https://api.qe.test";
constexpr char kProductionHost[] = "https://api.prod.test";
// LOCAL gives this one address to every service, so a LOCAL answer proves which row was used but
// not which service was looked up. The other rows carry the service name in the host for that
// purpose.
constexpr char kLocalHost[] = "http://127.0.0.1:8480";

// A table whose every host names its row and service.
ServiceHostTable TestTable(bool withLocal) {
  ServiceHostTable table;
  for (size_t h = 0; h < kServiceHostCount; ++h) {
    const auto host = static_cast<ServiceHost>(h);
    const std::string name = serviceHostName(host);
    table.setAddress("PRODUCTION", host, "https://" + name + ".prod.test");
    table.setAddress("STAGE", host, "https://" + name + ".stage.test");
    // QE has addresses for the three catalogue hosts and for no other service. The environment
    // test depends on this gap: under qe the web site, SMS and similar services must fall back to
    // the PRODUCTION row while the catalogue ones use QE.
    if (host == ServiceHost::kCatalogueApi || host == ServiceHost::kCatalogueCdn ||
        host == ServiceHost::kStaticCatalogueCdn) {
      table.setAddress("QE", host, "https://" + name + ".qe.test");
    }
    // Without this row an environment of LOCAL has nothing to select, which is how the fallback to
    // PRODUCTION is provoked.
    if (withLocal) table.setAddress("LOCAL", host, kLocalHost);
  }
  return table;
}

// Each test gets a fresh fixture: a configuration with the full host table, a recording logger
// behind the context, and no keys loaded. Tests then replace the keys, the environment or the
// table through config(), so a case that needs missing hosts must install an emptier table itself.
class LaunchConfigTest : public ::testing::Test {
 protected:
  LaunchConfigTest() {
    context.logger = &logger;
    config().setServiceHosts(TestTable(true));
  }
  LaunchConfig& config() { return context.launchConfig; }

  // Declared before the context, which keeps a plain pointer to it. Members are destroyed in
  // reverse order, so the logger outlives the context that may still use it.
  apptest::RecordingAppLogger logger;
  FakeApplicationContext context;
};

// Two comparison rules are pinned here. The survey, PII and carousel flags are on when the key is
// absent, empty or exactly "true"; the icon flag is off when the key is absent, empty or exactly
// "false". Hence "True" turns the first three off but the icon on, and "yes" does the same.
// Relaxing the comparison to ignore case would change the True, TRUE and False rows.
TEST_F(LaunchConfigTest, BooleanGettersApplyTheirDefaultsAndExactComparisons) {
  struct Row {
    const char* name;
    const char* value;  // nullptr: absent
    bool survey, pii, carousel, icon;
  };
  const Row rows[] = {
      {"absent", nullptr, true, true, true, false},  {"empty", "", true, true, true, false},
      {"true", "true", true, true, true, true},      {"True", "True", false, false, false, true},
      {"TRUE", "TRUE", false, false, false, true},   {"false", "false", false, false, false, false},
      {"False", "False", false, false, false, true}, {"yes", "yes", false, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string xml = "<config>";
    // A null value leaves the elements out altogether, while "" writes them with no text. The two
    // rows must stay distinct because absent and present but empty are separate states of the
    // configuration.
    if (row.value != nullptr) {
      for (const char* key : {"showSurvey", "showPII", "showCarousel", "iconInProgressBar"}) {
        xml += std::string("<") + key + ">" + row.value + "</" + key + ">";
      }
    }
    config().loadFromConfigXml(xml + "</config>");
    EXPECT_EQ(config().isShowSurvey(), row.survey);
    EXPECT_EQ(config().isShowPII(), row.pii);
    EXPECT_EQ(config().isShowCarousel(), row.carousel);
    EXPECT_EQ(config().isIconInProgressBar(), row.icon);
  }
}

TEST_F(LaunchConfigTest, TheSurveyFlagInTheTestOptionTurnsTheSurveyOff) {
  config().loadFromConfigXml("<config><showSurvey>true</showSurvey></config>");
  context.locale = "de_DE";  // the survey switch is not en_US-only
  // The configuration says true, so a false answer can only come from the option. The option text
  // holds more than the flag, which shows that the flag is searched for inside the text and not
  // compared with the whole of it.
  context.options["test"] = "x-asv-y";
  EXPECT_FALSE(config().isShowSurvey());
}

// The environment name is matched without regard to case, "Stg" counts as stage, and an unknown
// name such as "dev" ends at the production hosts. The qe row has two different expectations,
// catalogue on qe and site on prod, because the table has no QE address for the site services.
TEST_F(LaunchConfigTest, EnvironmentsSelectTheirHosts) {
  struct Row {
    const char* name;
    const char* environment;  // nullptr: absent
    const char* catalogue;    // row of the catalogue hosts
    const char* site;         // row of the web site, SMS and personalisation hosts
    bool stage;
  };
  const Row rows[] = {
      {"absent", nullptr, "prod", "prod", false}, {"lower stage", "stage", "stage", "stage", true},
      {"mixed Stg", "Stg", "stage", "stage", true}, {"STAGE", "STAGE", "stage", "stage", true},
      {"lower qe", "qe", "qe", "prod", false},    {"PROD", "PROD", "prod", "prod", false},
      {"dev", "dev", "prod", "prod", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config().loadFromConfigXml("<config/>");
    if (row.environment != nullptr) config().setEnvironment(row.environment);
    const std::string c = row.catalogue;
    const std::string s = row.site;
    EXPECT_EQ(config().isStageEnvironment(), row.stage);
    EXPECT_EQ(config().getServiceBaseUrl(false), "https://catalogueApi." + c + ".test");
    EXPECT_EQ(config().getServiceBaseUrl(true), "https://catalogueCdn." + c + ".test");
    EXPECT_EQ(config().getStaticCdnBaseUrl(), "https://staticCatalogueCdn." + c + ".test");
    // The path depends on the host. Addresses on the catalogue CDN start directly with /core,
    // while those on the catalogue API carry the /morva-glim-external prefix first. Packages come
    // from the CDN, features and context from the API, and the product list from either one
    // according to its argument.
    EXPECT_EQ(config().getPackageServiceUrl(), "https://catalogueCdn." + c + ".test/core/v1/applications");
    EXPECT_EQ(config().getFeatureServiceUrl(),
              "https://catalogueApi." + c + ".test/morva-glim-external/core/v3/features");
    EXPECT_EQ(config().getProductServiceUrl(true),
              "https://catalogueCdn." + c +
                  ".test/core/v4/products/all?channel=lmm&channel=sti&channel=services&channel=mobileApps");
    EXPECT_EQ(config().getProductServiceUrl(false),
              "https://catalogueApi." + c +
                  ".test/morva-glim-external/core/v4/products/all?channel=lmm&channel=sti&channel=services"
                  "&channel=mobileApps");
    EXPECT_EQ(config().getContextServiceUrl(),
              "https://catalogueApi." + c + ".test/morva-glim-external/core/v2/context");
    EXPECT_EQ(config().getWebSiteBaseUrl(), "https://webSite." + s + ".test");
    EXPECT_EQ(config().getSmsServiceUrl(), "https://notificationService." + s + ".test/mns/v1/sms");
    EXPECT_EQ(config().getPersonalizationContentUrl(),
              "https://personalizationService." + s + ".test/v1/fetchcontent");
    EXPECT_EQ(config().getAudienceDataServiceBaseUrl(), "https://audienceDataService." + s + ".test");
    EXPECT_EQ(config().getWebAnalyticsServiceBaseUrl(), "https://webAnalyticsService." + s + ".test");
    EXPECT_EQ(config().getAudienceMatchBaseUrl(), "https://audienceMatch." + s + ".test");
  }
}

// The name is set in lower case and read back in upper case, which is also how the table's rows
// are spelled.
TEST_F(LaunchConfigTest, LocalEnvironmentUsesTheLocalRowOnlyWhenTheTableHasOne) {
  config().setEnvironment("local");
  EXPECT_EQ(config().getEnvironment(), "LOCAL");
  EXPECT_EQ(config().getServiceBaseUrl(false), kLocalHost);
  EXPECT_EQ(config().getSmsServiceUrl(), std::string(kLocalHost) + "/mns/v1/sms");

  // Only the table is exchanged; the environment stays LOCAL. The production answers below
  // therefore come from the missing row and not from a changed environment.
  config().setServiceHosts(TestTable(false));
  EXPECT_EQ(config().getServiceBaseUrl(false), "https://catalogueApi.prod.test");
  EXPECT_EQ(config().getWebSiteBaseUrl(), "https://webSite.prod.test");
}

// Presence of the key decides, not its content: the empty packageServiceUrl element yields an
// empty address instead of the one built from the host table. With contentUrl set, the product
// code and the locale passed to the page getter have no effect on the result.
TEST_F(LaunchConfigTest, OverrideKeysWinEvenWhenEmpty) {
  config().loadFromConfigXml(
      "<config><packageServiceUrl/><featureServiceUrl>https://f.test/x</featureServiceUrl>"
      "<productServiceUrl>https://p.test/y</productServiceUrl><contentUrl>https://c.test/page</contentUrl></config>");
  EXPECT_EQ(config().getPackageServiceUrl(), "");
  EXPECT_EQ(config().getFeatureServiceUrl(), "https://f.test/x");
  EXPECT_EQ(config().getProductServiceUrl(true), "https://p.test/y");
  EXPECT_EQ(config().getZephPageUrl("KPRD", "de_DE"), "https://c.test/page");
}

// When the host is unknown the whole address is empty. The path alone, such as /mns/v1/sms, must
// not be returned, as a caller could take it for a usable address.
TEST_F(LaunchConfigTest, MissingHostsGiveEmptyAddressesAndAreLogged) {
  config().setServiceHosts(ServiceHostTable());
  EXPECT_EQ(config().getPackageServiceUrl(), "");
  EXPECT_EQ(config().getSmsServiceUrl(), "");
  EXPECT_EQ(config().getZephPageUrl("KPRD", "de_DE"), "");
  EXPECT_TRUE(logger.HasLevel(quil::QUIL_LOG_ERROR));
}

// Starts from the same empty table as the test before, but here a missing host is an accepted
// state and must not be logged as an error. Sharing one lookup routine between this getter and the
// others would need to keep that difference.
TEST_F(LaunchConfigTest, AnUnknownAudienceHostIsEmptyWithoutAFault) {
  config().setServiceHosts(ServiceHostTable());
  EXPECT_EQ(config().getAudienceMatchBaseUrl(), "");
  EXPECT_FALSE(logger.HasLevel(quil::QUIL_LOG_ERROR));
}

// No single rule covers the segments. en_US has none, fr_CA gives country and then language
// ("ca_fr"), ja_JP gives the country ("jp"), and pt_BR and de_DE give the language. A locale
// without a country part, or an empty one, is treated like en_US. The product code is put into the
// page name in lower case, so KPRD becomes kprd.html.
TEST_F(LaunchConfigTest, PageAddressLocaleSegments) {
  struct Row {
    const char* locale;
    const char* expected;
  };
  const Row rows[] = {
      {"en_US", "https://webSite.prod.test/zeph/kprd.html?zeph=true"},
      {"fr_CA", "https://webSite.prod.test/ca_fr/zeph/kprd.html?zeph=true"},
      {"pt_BR", "https://webSite.prod.test/pt/zeph/kprd.html?zeph=true"},
      {"de_DE", "https://webSite.prod.test/de/zeph/kprd.html?zeph=true"},
      {"ja_JP", "https://webSite.prod.test/jp/zeph/kprd.html?zeph=true"},
      {"en", "https://webSite.prod.test/zeph/kprd.html?zeph=true"},
      {"", "https://webSite.prod.test/zeph/kprd.html?zeph=true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    EXPECT_EQ(config().getZephPageUrl("KPRD", row.locale), row.expected);
  }
}

// Campaigns and variations are two lists split at "|" and paired by position. In the first row the
// second campaign, nujm1_b, counts for nujm1, and the second variation, TEST, matches "test"
// whatever its case, so the flag is set. With the single variation "control" the second campaign
// has no partner and the flag stays off. The test option can set the flag without either list, but
// the en_US restriction still applies to it, as the en_GB row shows.
TEST_F(LaunchConfigTest, TestFlags) {
  struct Row {
    const char* name;
    const char* campaign;
    const char* variation;
    const char* locale;
    const char* testOption;  // nullptr: not given
    bool enUSOnly;
    bool expected;
  };
  const Row rows[] = {
      {"second campaign in test", "Exp1|nujm1_b", "control|TEST", "en_US", nullptr, false, true},
      {"no second variation", "Exp1|nujm1_b", "control", "en_US", nullptr, false, false},
      {"variation not exactly test", "nujm1", "tests", "en_US", nullptr, false, false},
      {"en_US only under en_GB", "nujm1", "test", "en_GB", "nujm1", true, false},
      {"en_US only under en_US", "", "", "en_US", "run-nujm1", true, true},
      {"test option names it", "", "", "de_DE", "xnujm1x", false, true},
      {"test option names another", "", "", "en_US", "asv", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    context.locale = row.locale;
    // The context lives through all the rows, so an option left from one row would decide the next
    // one.
    context.options.clear();
    if (row.testOption != nullptr) context.options["test"] = row.testOption;
    config().loadFromConfigXml(std::string("<config><campaign_id>") + row.campaign + "</campaign_id><variation_id>" +
                               row.variation + "</variation_id></config>");
    // The lists are built when the embedded launch data is merged.
    ASSERT_TRUE(config().parseEmbeddedJson("{}"));
    EXPECT_EQ(config().isTestFlagSet("nujm1", row.enUSOnly), row.expected);
  }
}

// Later sources win over earlier ones, one key at a time: the bundle's kprd, then the top-level
// klmc, then KOTHER from contextParams. Values are kept as text, so the number 3 becomes "3" and
// false becomes "false". Keys that the embedded data does not mention, such as locale, keep the
// bundle's value.
TEST_F(LaunchConfigTest, EmbeddedJsonMergesOverTheBundleConfiguration) {
  config().loadFromConfigXml(
      "<config><sapCode>kprd</sapCode><version>1.0</version><showPII>true</showPII><productSize>77</productSize>"
      "<locale>en_US</locale></config>");
  ASSERT_TRUE(config().parseEmbeddedJson(R"({
      "sapcode": "klmc", "version": "", "showPII": false, "environment": null,
      "contextParams": {"sapCode": "KOTHER", "browser": "Chrome", "empty": "", "count": 3,
                        "lirra_url": "https%3A%2F%2Flirra.test%2Fa%2Bb"},
      "architectures": {"osx10-64": {"productSize": "0"}, "osx10": {"productSize": "99"}}})"));
  const auto values = config().valuesForTesting();
  EXPECT_EQ(config().getSapCode(), "KOTHER");  // a contextParams member replaces the key
  EXPECT_EQ(config().getVersion(), "1.0");     // an empty member never erases
  EXPECT_EQ(config().isShowPII(), false);      // booleans as their JSON text
  EXPECT_EQ(config().getBrowser(), "Chrome");
  // An empty contextParams member is not stored at all, so a lookup cannot confuse it with a key
  // that was deliberately given as empty.
  EXPECT_EQ(values.count("empty"), 0u);
  EXPECT_EQ(values.at("count"), "3");
  // The stored text is percent-encoded and the getter decodes it: %3A%2F%2F becomes "://" and %2B
  // becomes "+".
  EXPECT_EQ(config().getLirraUrl(), "https://lirra.test/a+b");
  // The osx10-64 entry says "0" and the osx10 entry says "99", yet the bundle's 77 remains. The
  // zero is ignored, and the other platform's size is not taken in its place.
  EXPECT_EQ(config().getProductSize(), 77);  // a zero size leaves the earlier one
  EXPECT_EQ(config().getLocale(), "en_US");
}

// A text that is not JSON, or whose root is not an object, is refused and stores nothing. An
// object root is accepted even when its parts have the wrong type: an unusable contextParams is
// stored as the text "null", and a wrongly shaped sapcode or architectures is passed over. Under
// both outcomes the product code and size from the bundle must survive.
TEST_F(LaunchConfigTest, UnexpectedJsonShapesChangeNothingOrCountAsAbsent) {
  struct Row {
    const char* name;
    const char* json;
    bool accepted;
    const char* contextParams;  // nullptr: not stored
  };
  const Row rows[] = {
      {"not JSON", "{\"a\":", false, nullptr},
      {"array root", "[1,2]", false, nullptr},
      {"string root", "\"text\"", false, nullptr},
      {"no contextParams", "{}", true, "null"},
      {"contextParams a string", "{\"contextParams\":\"x\"}", true, "null"},
      {"contextParams an array", "{\"contextParams\":[1]}", true, "null"},
      {"architectures not an object", "{\"architectures\":5,\"sapcode\":[1]}", true, "null"},
      {"platform not an object", "{\"architectures\":{\"osx10-64\":\"12\"}}", true, "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config().loadFromConfigXml("<config><sapCode>KPRD</sapCode><productSize>5</productSize></config>");
    EXPECT_EQ(config().parseEmbeddedJson(row.json), row.accepted);
    const auto values = config().valuesForTesting();
    EXPECT_EQ(values.count("contextParams"), row.contextParams != nullptr ? 1u : 0u);
    if (row.contextParams != nullptr) {
      EXPECT_EQ(values.at("contextParams"), row.contextParams);
    }
    EXPECT_EQ(config().getSapCode(), "KPRD");
    EXPECT_EQ(config().getProductSize(), 5);
  }
}

// Decoding can bring quotes, backslashes and line ends into the text, so they must be escaped
// again for the result to be valid JSON. Parsing the result back proves this. A "%" not followed
// by two hexadecimal digits stays as it is, and a plus sign is not turned into a blank: "%zz%2b+"
// becomes "%zz++".
TEST_F(LaunchConfigTest, ContextParamsIsDecodedValidJsonOnOneLine) {
  ASSERT_TRUE(config().parseEmbeddedJson(
      R"({"contextParams": {"q%22uote": "say %22hi%22", "back": "a%5Cb", "pct": "100%", "tail": "x%4", "hex": "%zz%2b+", "line": "a%0Ab"}})"));
  const std::string text = config().getContextParams();
  // The line member holds %0A, which decodes to a real line end. It may appear in the output only
  // as an escape, or the text would break over two lines.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) << text;
  EXPECT_EQ(parsed["q\"uote"].asString(), "say \"hi\"");
  EXPECT_EQ(parsed["back"].asString(), "a\\b");
  EXPECT_EQ(parsed["pct"].asString(), "100%");
  EXPECT_EQ(parsed["tail"].asString(), "x%4");
  EXPECT_EQ(parsed["hex"].asString(), "%zz++");
  EXPECT_EQ(parsed["line"].asString(), "a\nb");
  // The members themselves are copied as they were given.
  EXPECT_EQ(config().valuesForTesting().at("back"), "a%5Cb");
}

TEST_F(LaunchConfigTest, UrlKeysFromTheEmbeddedDataMustPointAtAllowedServers) {
  struct Row {
    const char* url;
    bool kept;
  };
  const Row rows[] = {
      {"https://packages.test/core", true},      {"HTTPS://packages.test", true},
      {"http://127.0.0.1:8480/core", true},      {"http://[::1]:9/x", true},
      {"http://packages.test/core", false},      {"http://127.0.0.1@evil.test/", false},
      {"http://127.0.0.1.evil.test/", false},    {"ftp://packages.test/", false},
      {"file:///etc/passwd", false},             {"javascript:alert(1)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    // A warning from an earlier row would otherwise satisfy the level check of this one.
    logger.Clear();
    // Loading replaces all the keys. Without it the addresses stored by the accepted rows would
    // still be there when the refused rows expect a count of zero.
    config().loadFromConfigXml("<config><manifestUrl>https://bundle.test/m</manifestUrl></config>");
    Json::Value root;
    root["packageServiceUrl"] = row.url;
    // The same address enters by both routes, the top level and contextParams, because either one
    // can store a key and both have to apply the check.
    root["contextParams"]["manifestUrl"] = row.url;
    root["contextParams"]["productServiceUrl"] = row.url;
    ASSERT_TRUE(config().parseEmbeddedJson(Json::FastWriter().write(root)));
    const auto values = config().valuesForTesting();
    EXPECT_EQ(values.count("packageServiceUrl"), row.kept ? 1u : 0u);
    EXPECT_EQ(values.count("productServiceUrl"), row.kept ? 1u : 0u);
    // A refused address does not erase an earlier one: the bundle's manifest address stays in
    // force.
    EXPECT_EQ(config().getManifestUrl(), row.kept ? row.url : "https://bundle.test/m");
    EXPECT_EQ(logger.HasLevel(quil::QUIL_LOG_WARN), !row.kept);
  }
}

TEST_F(LaunchConfigTest, ContextGuidIsCreatedOnceAndReportsWhoMadeIt) {
  std::string generated;
  const std::string first = config().getOrCreateContextGuid(generated);
  EXPECT_EQ(generated, "true");
  // A GUID is 32 hexadecimal digits and four hyphens, 36 characters in all; the form with braces
  // would have 38.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find_first_of("{}"), std::string::npos);
  EXPECT_EQ(config().getOrCreateContextGuid(generated), first);
  // The second call created nothing and still reports "true". The output tells where the stored
  // GUID came from, not whether this particular call made it.
  EXPECT_EQ(generated, "true");

  FakeApplicationContext other;
  other.launchConfig.setContextGuid("GIVEN", "false");
  EXPECT_EQ(other.launchConfig.getOrCreateContextGuid(generated), "GIVEN");
  EXPECT_EQ(generated, "false");
  other.launchConfig.setContextGuid("GIVEN2", "true");
  other.launchConfig.setContextGuid("GIVEN3", "no");  // never cleared
  // The GUID itself is replaced by each call to the setter, but the mark only moves towards
  // "true": after "true", the value "no" leaves it standing.
  EXPECT_EQ(other.launchConfig.getOrCreateContextGuid(generated), "GIVEN3");
  EXPECT_EQ(generated, "true");
}

TEST_F(LaunchConfigTest, ThreadsTakingTheFirstContextGuidAtOnceGetOne) {
  constexpr int kThreads = 16;
  // Sized before the threads start, so each thread writes its own element and the vector is never
  // reallocated. That makes a lock unnecessary here, and the joins below make the results visible
  // to the test's thread.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads are running.
    threads.emplace_back([this, &seen, i] {
      std::string generated;
      seen[static_cast<size_t>(i)] = config().getOrCreateContextGuid(generated);
      // Readers run alongside.
      (void)config().getContextParams();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Sixteen equal answers collapse into one element. If checking for a GUID and storing a new one
  // were separate steps, two threads could each keep a different one.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
}

// Covers the small conversions between stored text and answer: environment and product code in
// upper case, a size read from its leading digits so that "12abc" gives 12, and an empty string
// for a key that is absent.
TEST_F(LaunchConfigTest, PlainGettersReadTheirKeys) {
  config().loadFromConfigXml(
      "<config><environment>qe</environment><sapCode>kprd</sapCode><productSize>12abc</productSize>"
      "<context_params>a=b</context_params><VintrelVersion>7</VintrelVersion><mam_uuid>u</mam_uuid></config>");
  EXPECT_EQ(config().getEnvironment(), "QE");
  EXPECT_EQ(config().getSapCode(), "KPRD");
  EXPECT_EQ(config().getProductSize(), 12);
  EXPECT_EQ(config().getContextParamsString(), "a=b");
  EXPECT_EQ(config().getVintrelVersion(), "7");
  EXPECT_EQ(config().getMamUuid(), "u");
  EXPECT_EQ(config().getMid(), "");
  EXPECT_FALSE(config().isSuiteAppSapCode());
  config().setValue("sapCode", "kmsu");
  EXPECT_TRUE(config().isSuiteAppSapCode());
  // A document that cannot be parsed empties the configuration instead of leaving the previous
  // keys in place.
  config().loadFromConfigXml("not xml");
  EXPECT_TRUE(config().valuesForTesting().empty());
}

}  // namespace

namespace {

// A context that, whenever the launch configuration asks it something, checks that the configuration is free:
// a writer on another thread must get through while the question is answered, as a real context reading the
// configuration back would need. Questions asked while the configuration was held are collected.
class ContextThatReadsBack : public FakeApplicationContext {
 public:
  // The overrides probe first and then give the fake's usual answer, so the configuration behaves
  // as it does with the plain fake and only the timing differs.
  std::string getLocale() const override {
    probe("getLocale");
    return FakeApplicationContext::getLocale();
  }
  bool getOptionValue(const std::string& key, std::string& value) const override {
    probe("getOptionValue");
    return FakeApplicationContext::getOptionValue(key, value);
  }
  quil::AbstractLogger* getLogger() const override {
    probe("getLogger");
    return FakeApplicationContext::getLogger();
  }

  // Waits for every writer started by a probe (they all get through once the configuration is free).
  std::set<std::string> heldWhileAsked() {
    // Must be called from outside the configuration, after the tested call has returned. Waiting
    // while a caller further up still held the configuration would never end.
    for (std::future<void>& writer : writers_) writer.wait();
    writers_.clear();
    return std::exchange(held_, {});
  }

 private:
  void probe(const char* question) const {
    // The questions are const, so the configuration is seen as const here. Writing through the
    // cast is defined because the context the test creates is not a const object.
    LaunchConfig& config = const_cast<LaunchConfig&>(launchConfig);
    // The async policy forces a real second thread. A deferred task would run only when waited
    // for, so the timed wait could never report it ready.
    std::future<void> writer = std::async(std::launch::async, [&config] { config.setValue("probe", "x"); });
    // If the asking thread holds the configuration, the writer cannot finish, because that thread
    // is waiting right here. The limit turns this deadlock into a recorded name after two seconds;
    // when the configuration is free the wait ends as soon as the write is done.
    if (writer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) held_.insert(question);
    writers_.push_back(std::move(writer));  // never waited for here: that would wait on our own caller
  }

  mutable std::set<std::string> held_;
  // The future of an async task waits in its destructor until the task ends. As a member of the
  // derived class this vector is destroyed before the base's configuration, so no writer can
  // outlive the object it writes to.
  mutable std::vector<std::future<void>> writers_;
};

TEST(LaunchConfigReentryTest, TheContextIsAskedWithTheConfigurationFree) {
  apptest::RecordingAppLogger logger;
  ContextThatReadsBack context;
  context.logger = &logger;
  // Sets the flag without any campaign data, so the first case can expect true from an otherwise
  // empty configuration.
  context.options["test"] = "nujm1";
  LaunchConfig& config = context.launchConfig;
  config.setServiceHosts(ServiceHostTable());  // no hosts: every address is logged as missing
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"experiment flag", [&] { EXPECT_TRUE(config.isTestFlagSet("nujm1", true)); }},
      {"survey switch", [&] { (void)config.isShowSurvey(); }},
      {"service address", [&] { EXPECT_EQ(config.getServiceBaseUrl(true), ""); }},
      {"package service address", [&] { EXPECT_EQ(config.getPackageServiceUrl(), ""); }},
      {"page address", [&] { EXPECT_EQ(config.getZephPageUrl("KPRD", "en_US"), ""); }},
      {"logger", [&] { (void)config.logger(); }},
      {"embedded data with a refused address",
       [&] { EXPECT_TRUE(config.parseEmbeddedJson(R"({"packageServiceUrl":"http://elsewhere.test/p"})")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // Compared with an empty set rather than tested for emptiness, so a failure prints which
    // questions were asked while the configuration was held. The call also resets the record for
    // the next case.
    EXPECT_EQ(context.heldWhileAsked(), std::set<std::string>{});
  }
  EXPECT_TRUE(logger.Has(quil::QUIL_LOG_WARN,
                         "Ignoring packageServiceUrl from the embedded launch data: http://elsewhere.test/p"));
}

}  // namespace
