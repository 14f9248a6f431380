// What the applet host answers the core and the applets, asked from the stand-in core's own thread: each row's
// question is a call the core makes when it is initialised, and its reply is what the core recorded.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "applet_host/lmim_message_manager.h"
#include "applet_host/tests/apps_panel_test_host.h"
#include "applet_host/tests/lmim_test_environment.h"
#include "foundation/xml_parser.h"

namespace {

using lmim_test::Environment;

// Log tag of the panel's side of the host. The last check of each row looks under it, at level 10,
// for the line that reports a message nobody handled, so it tells whether the question was passed
// on to the panel.
constexpr char kPanelTag[] = "AppsPanelInterface";

// The stand-in core's scenario: one call of the host from the core's thread as soon as it is initialised.
std::string AskingCore(const std::string& source, const std::string& name, const std::string& payload) {
  QUILUtils::XMLParser scenario;
  void* root = nullptr;
  void* call = nullptr;
  std::string xml;
  // Short-circuiting keeps the order: the root has to be found before a child can be hung on it,
  // and call is filled only by the last step. If one of them fails, the text returned is empty
  // instead of a scenario.
  if (!scenario.initWithXMLString("<scenario/>") || !scenario.getRootNode(root) ||
      !scenario.addChildToNode("hostCall", "", root, call)) {
    return xml;
  }
  scenario.addAttributeToNode(call, "on", "initialize");
  scenario.addAttributeToNode(call, "targetAppletID", "LMIM");
  scenario.addAttributeToNode(call, "sourceAppletID", source);
  scenario.addAttributeToNode(call, "messageName", name);
  // The payload is itself markup, and in some rows deliberately unfinished, such as a Service
  // element that is never closed. Setting it as an attribute value keeps it one opaque text;
  // pasted into the scenario it would change the scenario's own structure.
  scenario.addAttributeToNode(call, "payload", payload);
  scenario.getXMLString(xml);
  return xml;
}

// Both values are pasted in unescaped, so callers pass plain names such as afterInstall. The row
// for a question that is not XML writes its broken text by hand.
std::string ActionsQuestion(const std::string& listID, const std::string& phase) {
  return "<data><actionListID>" + listID + "</actionListID><phase>" + phase + "</phase></data>";
}

// The whole profile: every member, numbers and booleans, an object where text is expected, two service accounts
// (the second without its level) and two organisation ids.
std::string WholeProfile() {
  // The odd values each have a counterpart in WholeProfileXml: the user id a@b@c has two at signs,
  // so the GUID a@b shows a cut at the last one; the account type is an object and comes out as an
  // empty element; the organisation id 7 is a number and comes out as text.
  return std::string("{\"name\": \"Ann Tester\", \"email\": \"ann@example.com\", \"userId\": \"a@b@c\", ") +
         "\"first_name\": \"Ann\", \"last_name\": \"Tester\", \"displayName\": \"Ann T.\", \"countryCode\": \"DE\", " +
         "\"mrktPermEmail\": true, \"mrktPerm\": 3, \"access_token\": \"" + lmim_test::kAccessToken + "\", " +
         "\"refresh_token\": \"" + lmim_test::kRefreshToken + "\", \"account_type\": {\"kind\": \"type1\"}, " +
         "\"serviceAccounts\": [{\"serviceCode\": \"cc\", \"serviceStatus\": \"ACTIVE\", \"serviceLevel\": " +
         "\"CS_LVL_2\"}, {\"serviceCode\": \"st\", \"serviceStatus\": \"ACTIVE\"}], " +
         "\"zephAppendedOrgIds\": [\"ORG1@Morva\", 7]}";
}

// Compared character by character, so element order, indentation and line ends count too. The
// device id is not in the profile and comes from the test environment. Fourteen elements precede
// serviceAccounts and OrgIDs, the last of them the empty AccountType; that is why the row whose
// arrays are empty or of another type expects a count of 14 and an empty last element.
std::string WholeProfileXml() {
  return std::string("<?xml version=\"1.0\"?>\n<profileData>\n") +
         "  <Name>Ann Tester</Name>\n  <Email>ann@example.com</Email>\n  <UserID>a@b@c</UserID>\n" +
         "  <UserGuid>a@b</UserGuid>\n  <FirstName>Ann</FirstName>\n  <LastName>Tester</LastName>\n" +
         "  <DisplayName>Ann T.</DisplayName>\n  <CountryCode>DE</CountryCode>\n" +
         "  <MrktPermEmail>true</MrktPermEmail>\n  <MrktPerm>3</MrktPerm>\n" +
         "  <AccessToken>" + lmim_test::kAccessToken + "</AccessToken>\n" +
         "  <RefreshToken>" + lmim_test::kRefreshToken + "</RefreshToken>\n" +
         "  <DeviceID>" + lmim_test::kDeviceId + "</DeviceID>\n  <AccountType/>\n" +
         "  <serviceAccounts>\n" +
         "    <serviceAccount>\n      <serviceCode>cc</serviceCode>\n      <serviceStatus>ACTIVE</serviceStatus>\n" +
         "      <serviceLevel>CS_LVL_2</serviceLevel>\n    </serviceAccount>\n" +
         "    <serviceAccount>\n      <serviceCode>st</serviceCode>\n      <serviceStatus>ACTIVE</serviceStatus>\n" +
         "      <serviceLevel/>\n    </serviceAccount>\n" +
         "  </serviceAccounts>\n" +
         "  <OrgIDs>\n    <OrgID>ORG1@Morva</OrgID>\n    <OrgID>7</OrgID>\n  </OrgIDs>\n" +
         "</profileData>\n";
}

TEST(LMIMHostMessages, EachQuestionFromTheCoresThreadGetsItsAnswerAndBadOnesGetNothing) {
  Environment env;
  ASSERT_TRUE(env.ok());
  // The host hands the catalogue on as it was downloaded, so the expected reply is the fixture
  // file itself.
  const std::string catalogue = testsupport::ReadFile(std::string(LOCAL_SERVICES_FIXTURES) + "/catalogue/all.xml");

  // Rows fill the members by position and leave the rest to their defaults. A new member belongs
  // at the end: put in the middle, it would shift the values of the rows that spell out a profile
  // or the flags behind it.
  const struct Case {
    const char* name;
    std::string message;
    std::string payload;
    std::string reply;  // exact, unless checks are given
    std::vector<std::pair<std::string, std::string>> checks = {};  // XPath of the reply and its value
    std::string profile = lmim_test::ProfileJson();
    bool features = false;   // the features were fetched first
    bool catalogue = false;  // the catalogue was fetched first
    // Decides who an unknown message is taken to come from. ShowToast from AppsPanel_BL is passed
    // to the panel's handler and logged there; the same message from Other is not.
    const char* source = "AppsPanel_BL";
    // False also for the questions the host answers itself, so those rows check that they do not
    // end up at the panel's handler as unhandled.
    bool reachesPanel = false;
  } cases[] = {
      {"the whole profile", "GetUserProfileXml", "", WholeProfileXml(), {}, WholeProfile()},
      {"a profile that is not JSON", "GetUserProfileXml", "", "", {}, "{\"name\": "},
      {"an empty profile", "GetUserProfileXml", "", "", {}, ""},
      {"a profile that is an array", "GetUserProfileXml", "", "", {}, "[1]"},
      {"a user id without \"@\" has no user GUID", "GetUserProfileXml", "", "",
       {{"/profileData/UserID", "abc"}, {"/profileData/UserGuid", ""}, {"count(/profileData/UserGuid)", "1"}},
       "{\"userId\": \"abc\"}"},
      {"accounts and organisations that are not arrays, or empty ones, add nothing", "GetUserProfileXml", "", "",
       {{"count(/profileData/*)", "14"}, {"/profileData/*[last()]", ""}},
       "{\"serviceAccounts\": {\"serviceCode\": \"cc\"}, \"zephAppendedOrgIds\": []}"},
      {"the catalogue for the product service", "getDataforService", "<Service><name>product</name></Service>",
       catalogue, {}, lmim_test::ProfileJson(), false, true},
      {"another service", "getDataforService", "<Service><name>other</name></Service>", "", {},
       lmim_test::ProfileJson(), false, true},
      {"a service question that is not XML", "getDataforService", "<Service><name>product", "", {},
       lmim_test::ProfileJson(), false, true},
      {"the identity client", "getTAVOClientID", "", "FkkurbgsbBpqtNoikzzwab_l7_6"},
      {"actions before any features", "GetActionsForId", ActionsQuestion("afterInstall", "beforeLaunch"), ""},
      {"the first actions of a phase given twice", "GetActionsForId", ActionsQuestion("afterInstall", "beforeLaunch"),
       "<actions phase=\"beforeLaunch\"><action type=\"openUrl\" url=\"https://www.morva.com/welcome\"/></actions>",
       {}, lmim_test::ProfileJson(), true},
      {"the second list", "GetActionsForId", ActionsQuestion("onError", "beforeLaunch"),
       "<actions phase=\"beforeLaunch\"><action type=\"openUrl\" url=\"https://www.morva.com/help\"/></actions>", {},
       lmim_test::ProfileJson(), true},
      {"an unknown list", "GetActionsForId", ActionsQuestion("nowhere", "beforeLaunch"), "", {},
       lmim_test::ProfileJson(), true},
      {"an unknown phase", "GetActionsForId", ActionsQuestion("afterInstall", "never"), "", {},
       lmim_test::ProfileJson(), true},
      {"an actions question that is not XML", "GetActionsForId", "<data><actionListID>afterInstall", "", {},
       lmim_test::ProfileJson(), true},
      {"an unknown question of the panel", "ShowToast", "<xmldata/>", "", {}, lmim_test::ProfileJson(), false, false,
       "AppsPanel_BL", true},
      {"an unknown question of another applet", "ShowToast", "<xmldata/>", "", {}, lmim_test::ProfileJson(), false,
       false, "Other", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.context().SetProfileJson(c.profile);
    // The scenario has to be in place before initializeCore loads the core, and each row replaces
    // the one before it.
    env.PlaceCore(AskingCore(c.source, c.message, c.payload));
    {
      LMIMMessageManager host(env.context());
      // Fetching comes before initialisation because the core asks as soon as it is initialised; a
      // later fetch would race with the question. Rows without the flag see the host before it
      // holds any features.
      if (c.features) host.fetchFeaturesData();
      if (c.catalogue) host.fetchProductsData();
      // Drops what earlier rows and the fetches logged, so that a panel line found below belongs
      // to this row's question.
      env.log().Clear();
      ASSERT_TRUE(host.initializeCore());
      EXPECT_EQ(host.finalizeCore(), 0);  // the core's threads end here
    }
    // Read after finalizeCore, when the core's threads have ended and its record can no longer
    // grow.
    const std::vector<std::string> replies = env.CoreRecord("/record/hostCall[@name='" + c.message + "']");
    // An empty answer is recorded as well, as an empty text. The count therefore separates a
    // question answered with nothing from one that was never asked, which a comparison with an
    // empty reply could not do.
    ASSERT_EQ(replies.size(), 1u);
    if (c.checks.empty()) {
      EXPECT_EQ(replies[0], c.reply);
    } else {
      QUILUtils::XMLParser reply;
      ASSERT_TRUE(reply.initWithXMLString(replies[0])) << replies[0];
      // An XPath that matches nothing and one that matches an empty element both read as an empty
      // text. The row without an at sign therefore adds a count of 1, which proves that UserGuid
      // is present but empty.
      for (const auto& [query, value] : c.checks) {
        std::string found;
        reply.stringValueForXQuery(query, found);
        EXPECT_EQ(found, value) << query << " in " << replies[0];
      }
    }
    const std::string panelLine = "Unhandled message " + c.message + " from Apps Panel!";
    // Compared with the flag in both directions: the line must be there for the panel's unknown
    // question and absent in the other rows.
    EXPECT_EQ(env.log().Has(kPanelTag, 10, panelLine), c.reachesPanel);
  }
  env.ExpectNoSecretLogged();
}

}  // namespace
