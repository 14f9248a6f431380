// Sessions with the identity library, against the signed stand-in placed where the installer looks for it in the
// sandbox: which place is used, what every kind of failure does, the stored sign-in of the next run, the TEST
// client, and that every way out releases the reference and unloads the library (except after a time-out).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "services/tavo_user_profile.h"
#include "services/tests/identity_test_support.h"
#include "testsupport/build_signing.h"

namespace {

using identity_test::IdentityEnvironment;

// The ids are literals here too, because the library's record is compared with them as text.
constexpr char kInstallerClientId[] = "FkkurbgsbBpqtNoikzzwab_l7_6";
constexpr char kWebClientId[] = "ElpfpjxrrJfefAeelnqokmNye_w3_4";
constexpr char kTestClientId[] = "WqcymjuuoRujfBbypbgijf_gfpn";
// The default user of the scenarios and the userId of the profile JSON, so a test that reads it
// back knows that the library's answer was taken.
constexpr char kUser[] = "9D2C41E07B3A@MorvaID";

class IdentityLibraryTest : public ::testing::Test {
 protected:
  // Signing comes first: without it, no placed library could pass the installer's signature check
  // and the tests would fail for the wrong reason.
  void SetUp() override {
    ASSERT_TRUE(trust_.ok());
    ASSERT_TRUE(env_.Start());
  }
  void TearDown() override { env_.ExpectNoSecretLogged(); }

  // The two places, in the order the installer looks.
  std::string Qlc() const { return env_.sandbox().Path("/var/lib/Morva/Morva Desktop Common/QLC/TAVOLib.so"); }
  std::string Q7() const { return env_.sandbox().Path("/opt/Utilities/Morva Application Manager/Q7/x64/TAVOLib.so"); }
  // The library's scenario, record and state files all lie in this folder, next to the library
  // itself.
  static std::string Folder(const std::string& library) { return std::filesystem::path(library).parent_path(); }

  // A failed ASSERT leaves this helper, not the test that called it; the test goes on without the
  // library.
  void PlaceSigned(const std::string& path, const char* built = IDENTITY_LIBRARY_STAND_IN) {
    ASSERT_TRUE(testsupport::PlaceSignedFile(built, path));
  }
  // Copies the same library as PlaceSigned does by default, so the missing signature is the one
  // difference. copy_file fails if the target exists, so the place has to be empty.
  void PlaceUnsigned(const std::string& path) {
    std::filesystem::create_directories(Folder(path));
    std::filesystem::copy_file(IDENTITY_LIBRARY_STAND_IN, path);
  }
  // Removes whole folders, so the scenario, record and stored state go with the library. A folder
  // that does not exist is no error for remove_all.
  void RemoveBoth() {
    std::filesystem::remove_all(Folder(Qlc()));
    std::filesystem::remove_all(Folder(Q7()));
  }

  // The profile JSON the library answers with: an access token the identity stand-in takes, so the
  // organisations come too.
  std::string Profile(const std::string& user = kUser) {
    return "{\"userId\":\"" + user + "\",\"email\":\"lib@example.com\",\"countryCode\":\"FR\",\"access_token\":\"" +
           env_.identity().IssueAccessToken() + "\"}";
  }
  // Replaces the whole scenario: whatever an earlier call set, such as the default user, is gone
  // unless given again. The text goes in as XML, so callers write "&lt;" where the library should
  // read "<".
  void Scenario(const std::string& library, const std::string& inner) {
    testsupport::WriteFile(Folder(library) + "/TAVOLib.scenario.xml", "<scenario>" + inner + "</scenario>");
  }
  // Gives the lines in the order the library wrote them. Sessions add to the same record, so the
  // last line belongs to the latest session, while a line further up may come from an earlier one.
  static std::vector<std::string> Record(const std::string& library) {
    std::vector<std::string> lines;
    std::istringstream text(testsupport::ReadFile(Folder(library) + "/TAVOLib.record"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Compares whole lines and says nothing about order or number; tests that need those compare
  // Record itself.
  static bool Recorded(const std::string& library, const std::string& line) {
    for (const std::string& recorded : Record(library)) {
      if (recorded == line) return true;
    }
    return false;
  }

  // Declared before env_, so it is destroyed after it and the signing setup lasts as long as the
  // environment.
  testsupport::ScopedBuildSigningTrust trust_;
  IdentityEnvironment env_;
};

// Each row prepares the two places, runs one session on a profile that already holds some JSON,
// and then checks the log, the record and the profile. The last record line tells how the session
// ended.
TEST_F(IdentityLibraryTest, EachKindOfLibraryAndAnswerEndsAsItShould) {
  // Loaded into the profile before the session, so a row can show that a failed session left it
  // untouched.
  const std::string known = "{\"userId\":\"known@MorvaID\",\"zephAppendedOrgIds\":[\"o\"]}";
  const std::string user = std::string("<defaultUser>") + kUser + "</defaultUser>";
  struct Row {
    const char* name;
    // Runs after the folders and the log have been emptied, so a row starts with no library at
    // either place.
    std::function<void()> arrange;
    bool result;
    std::function<void(TAVOUserProfile&)> check;
  };
  // The lambdas capture by reference and run in the loop below, while the strings they use still
  // exist. Profile() is called inside them, so its token is issued when the row runs.
  const Row rows[] = {
      {"absent at both places: false after the trace lines, without a warning", [] {}, false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE, "QLC: TAVOLib does not exist at path:" + Qlc()));
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE, "Now checking TAVOLib with Q7"));
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE, "Q7: TAVOLib does not exist at path:" + Q7()));
         EXPECT_FALSE(env_.logger().HasLevel(quil::QUIL_LOG_WARN));
       }},
      {"an unsigned library in the first place counts as absent there: the second is used",
       [&] {
         // A signed library in the second place lets the row succeed, so it shows that a refusal
         // in the first place does not end the search.
         PlaceUnsigned(Qlc());
         PlaceSigned(Q7());
         Scenario(Q7(), user + "<profile>" + Profile() + "</profile>");
       },
       true,
       [&](TAVOUserProfile& p) {
         // Only the start is compared, because the text after the bracket gives the reason for the
         // refusal.
         EXPECT_TRUE(env_.logger().HasStart(quil::QUIL_LOG_WARN, "Failed to load TAVOLib at path:" + Qlc() + " ("));
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE, "TAVOLib found with Q7 Package"));
         EXPECT_EQ(p.getUserId(), kUser);
         EXPECT_EQ(Record(Q7()).back(), "unload");
       }},
      {"an unsigned library in the only place", [&] { PlaceUnsigned(Qlc()); }, false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().HasStart(quil::QUIL_LOG_WARN, "Failed to load TAVOLib at path:" + Qlc()));
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_TRACE, "Q7: TAVOLib does not exist at path:" + Q7()));
       }},
      {"a library without one of the entry points is invalid",
       [&] { PlaceSigned(Qlc(), IDENTITY_LIBRARY_WITHOUT_IDP_RESPONSE); }, false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, "Invalid TAVOLib at path:" + Qlc()));
         // The record holds nothing but the unload: no entry point is called before all of them
         // have been found.
         EXPECT_EQ(Record(Qlc()), std::vector<std::string>{"unload"});
       }},
      {"a library that makes no reference",
       [&] {
         PlaceSigned(Qlc());
         // No reference was made, so none may be released; the record goes straight to the unload.
         Scenario(Qlc(), "<status entry=\"TAVO_createRefExWithXMLParams\">1</status>");
       },
       false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN,
                                       "Failed in creating TAVOLib reference in openTAVOLibSessionWithXMLParams"));
         EXPECT_EQ(Record(Qlc()), std::vector<std::string>{"unload"});
       }},
      {"a library that refuses the installer's client",
       [&] {
         PlaceSigned(Qlc());
         Scenario(Qlc(), "<status entry=\"TAVO_registerClientToGroup\">3</status>");
       },
       false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(
             env_.logger().Has(quil::QUIL_LOG_WARN, "Failed to register client ID to buddy group of MAM. Error: 3"));
         // The first client is refused, so the second is never registered, but the reference
         // already made still has to be released before the unload.
         EXPECT_EQ(Record(Qlc()), (std::vector<std::string>{"createRef", std::string("register ") + kInstallerClientId,
                                                            "releaseRef", "unload"}));
       }},
      {"no user signed in on the machine",
       [&] {
         PlaceSigned(Qlc());
         // The scenario names no default user, and the library answers with code 2. The profile it
         // could give is never asked for.
         Scenario(Qlc(), "<profile>" + Profile() + "</profile>");
       },
       false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, "Failed to get default user from TAVOLib. Error: 2"));
         EXPECT_EQ(Record(Qlc()).back(), "unload");
       }},
      {"a user document that is not XML is still given back",
       [&] {
         PlaceSigned(Qlc());
         // The scenario itself stays valid XML; unescaped, the library hands over "not <xml",
         // which the installer cannot parse. releaseData shows that the memory is given back on
         // this path too.
         Scenario(Qlc(), "<userXml>not &lt;xml</userXml>");
       },
       false,
       [&](TAVOUserProfile&) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, "failed in to init user XML in getDefaultUserForClientId"));
         EXPECT_TRUE(Recorded(Qlc(), "releaseData"));
         EXPECT_EQ(Record(Qlc()).back(), "unload");
       }},
      {"a callback with code 5",
       [&] {
         PlaceSigned(Qlc());
         // The delay of 5 ms lies well within the limit of 100 ms, so the session ends by the
         // callback's code and not by the time-out.
         Scenario(Qlc(), user + "<profile>" + Profile() + "</profile><callback code=\"5\" delayMs=\"5\"/>");
       },
       false,
       [&](TAVOUserProfile& p) {
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, "Failed to get default user from TAVOLib. Error: 5"));
         EXPECT_EQ(p.getProfileJson(), known);
         EXPECT_TRUE(Recorded(Qlc(), "releaseData"));
         EXPECT_EQ(Record(Qlc()).back(), "unload");
       }},
      {"a callback with a null text leaves the profile as it was",
       [&] {
         PlaceSigned(Qlc());
         // The answer counts as a success because its code is not an error, so the result is true
         // although no profile came with it.
         Scenario(Qlc(), user + "<callback nullText=\"true\"/>");
       },
       true,
       [&](TAVOUserProfile& p) {
         EXPECT_EQ(p.getProfileJson(), known);
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_INFO, "Default user found"));
         EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_INFO, "TavolibCallback inde"));
       }},
      {"no callback at all: false after the limit, the reference released, the library kept",
       [&] {
         PlaceSigned(Qlc());
         Scenario(Qlc(), user + "<callback none=\"true\"/>");
       },
       false,
       [&](TAVOUserProfile& p) {
         EXPECT_TRUE(
             env_.logger().Has(quil::QUIL_LOG_WARN, "No answer from TAVOLib within 100 ms; its session is given up"));
         EXPECT_EQ(p.getProfileJson(), known);
         // The record ends before an unload: a library that may still be working has to stay in
         // memory, since unloading it would take away code that is running.
         EXPECT_EQ(Record(Qlc()).back(), "releaseRef");
       }},
      {"the proxy credentials reach the session",
       [&] {
         PlaceSigned(Qlc());
         Scenario(Qlc(), user + "<profile>" + Profile() + "</profile>");
       },
       true,
       [&](TAVOUserProfile& p) {
         EXPECT_TRUE(Recorded(Qlc(), "proxy dana"));
         EXPECT_EQ(p.getUserId(), kUser);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before arrange, because PlaceUnsigned needs an empty place and Record must not show
    // the lines of the row before.
    RemoveBoth();
    env_.logger().Clear();
    row.arrange();
    // Sets how long the session waits for the callback. The warning expected in the time-out row
    // names the same 100 ms.
    auto profile = env_.Profile(std::chrono::milliseconds(100));
    // Despite its name the call takes the JSON in: getProfileJson gives this text back afterwards.
    profile->getUserProfileJson(known, false);
    profile->setProxyCredentials("dana", "library-proxy-secret");
    // Adds the password to the secrets that TearDown looks for in the log. The library's record,
    // by contrast, shows the user name.
    env_.AddSecret("library-proxy-secret");
    EXPECT_EQ(profile->getDefaultUserForClientId(), row.result);
    row.check(*profile);
  }
}

// Covers two runs: the first hands a device token to the library, the second has no token and must
// find the user through what the library stored.
TEST_F(IdentityLibraryTest, AStoredDeviceTokenSignsTheNextRunIn) {
  PlaceSigned(Qlc());
  Scenario(Qlc(), "<profile>" + Profile() + "</profile>");
  // Nobody is signed in yet.
  EXPECT_FALSE(env_.Profile()->getDefaultUserForClientId());

  auto first = env_.Profile();
  // The token is issued for this profile's device id, so the same profile has to use it.
  const std::string token = env_.identity().IssueDeviceToken(first->getDeviceId());
  first->setDeviceToken(token);
  ASSERT_TRUE(first->storeDeviceTokenAndGetDefaultUser());
  EXPECT_EQ(first->getUserId(), kUser);
  EXPECT_EQ(first->getCountryCode(), "FR");
  EXPECT_TRUE(
      Recorded(Qlc(), "idpResponse clientId=" + std::string(kInstallerClientId) + " deviceId=" + first->getDeviceId()));
  struct stat state {};
  ASSERT_EQ(stat((Folder(Qlc()) + "/TAVOLib.state").c_str(), &state), 0);
  // The mask drops the file type bits. 0600 lets the owner alone read and write the file, which
  // matters because the token lies in it.
  EXPECT_EQ(state.st_mode & 0777, 0600u);
  EXPECT_NE(testsupport::ReadFile(Folder(Qlc()) + "/TAVOLib.state").find(token), std::string::npos);

  // The next run finds that user and fills its profile, organisations included.
  std::filesystem::remove(Folder(Qlc()) + "/TAVOLib.record");
  // A new profile that is given no token. The scenario still names no default user, so the user
  // found now can only come from the stored state.
  auto next = env_.Profile();
  ASSERT_TRUE(next->getDefaultUserForClientId());
  EXPECT_EQ(next->getUserId(), kUser);
  EXPECT_EQ(next->getEmail(), "lib@example.com");
  // A JSON web token starts with its encoded header, and a header beginning with a brace, a quote
  // and a letter encodes to "eyJ".
  EXPECT_EQ(next->getAccessToken().rfind("eyJ", 0), 0u);
  EXPECT_EQ(next->getOrgIds(), testsupport::IdentityStandIn::User().organizations);
  // An exact match is possible because the record was removed before this run. Both clients are
  // registered before the lookup, the user document is given back before the token is asked for,
  // and the reference is released before the unload.
  EXPECT_EQ(Record(Qlc()),
            (std::vector<std::string>{"createRef", std::string("register ") + kInstallerClientId,
                                      std::string("register ") + kWebClientId,
                                      std::string("defaultUser clientId=") + kInstallerClientId, "releaseData",
                                      std::string("accessToken2 clientId=") + kInstallerClientId + " userGUID=" + kUser,
                                      "callback 0", "releaseRef", "unload"}));
}

TEST_F(IdentityLibraryTest, InTestTheUserIsLookedUpForTheInstallerWhileRequestsCarryTheTestClient) {
  const std::string host = env_.services().BaseUrl();
  env_.WriteServices(
      {{"TEST", {host, host, env_.clients().installerClientSecret, env_.clients().webClientSecret, kTestClientId}}});
  PlaceSigned(Qlc());
  Scenario(Qlc(), std::string("<defaultUser>") + kUser + "</defaultUser><profile>" + Profile() + "</profile>");
  auto profile = env_.Profile();
  profile->setEnvironment("TEST");
  ASSERT_TRUE(profile->getDefaultUserForClientId());
  EXPECT_TRUE(Recorded(Qlc(), std::string("register ") + kInstallerClientId));
  EXPECT_TRUE(Recorded(Qlc(), std::string("register ") + kWebClientId));
  // This lookup uses the installer's id, while the token request on the next line carries the test
  // client; swapping the two would fail here.
  EXPECT_TRUE(Recorded(Qlc(), std::string("defaultUser clientId=") + kInstallerClientId));
  EXPECT_TRUE(Recorded(Qlc(), std::string("accessToken2 clientId=") + kTestClientId + " userGUID=" + kUser));

  // A second session on the same profile: the id sent with the device token must be the test
  // client's as well.
  profile->setDeviceToken(env_.identity().IssueDeviceToken(profile->getDeviceId()));
  ASSERT_TRUE(profile->storeDeviceTokenAndGetDefaultUser());
  EXPECT_TRUE(
      Recorded(Qlc(), std::string("idpResponse clientId=") + kTestClientId + " deviceId=" + profile->getDeviceId()));
}

TEST_F(IdentityLibraryTest, WithoutADeviceTokenNothingIsLoaded) {
  PlaceSigned(Qlc());
  auto profile = env_.Profile();
  EXPECT_TRUE(profile->storeDeviceTokenAndGetDefaultUser());
  // A library that was loaded leaves at least an "unload" line, so a missing record proves that
  // none was. The call above is true all the same, as there was nothing to store.
  EXPECT_FALSE(std::filesystem::exists(Folder(Qlc()) + "/TAVOLib.record"));
}

// Each row gives a usable profile and one broken step, so the failure can only come from that
// step. The user id has to stay empty in each case.
TEST_F(IdentityLibraryTest, AnswersToTheDeviceTokenThatCannotBeTakenFail) {
  struct Row {
    const char* name;
    std::string scenario;
    std::string warning;
  };
  // The third answer arrives as <TAVOLibData/>: valid XML, so it passes the check that stops the
  // second, and fails where the profile is looked for. The fourth is refused at the request
  // itself, not through the callback.
  const Row rows[] = {
      {"a callback with an error code", "<callback code=\"9\"/>", "Error occured in storing deviceToken: 9"},
      {"an answer that is not XML", "<callbackText>{not xml</callbackText>",
       "failed in to init user XML in getDefaultUserForClientId"},
      {"an answer without the profile", "<callbackText>&lt;TAVOLibData/&gt;</callbackText>",
       "Failed to get User Profile json from userXmlObj"},
      {"a library that refuses the request", "<status entry=\"TAVO_fetchIDPResponseForKey\">7</status>",
       "Failed to get default user from TAVOLib. Error: 7"},
  };
  // Placed once for all the rows; only the scenario changes. The record keeps growing, so back()
  // is the line of the latest session.
  PlaceSigned(Qlc());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this, a warning left by an earlier row could satisfy the check of a later one.
    env_.logger().Clear();
    Scenario(Qlc(), "<profile>" + Profile() + "</profile>" + row.scenario);
    auto profile = env_.Profile();
    profile->setDeviceToken(env_.identity().IssueDeviceToken(profile->getDeviceId()));
    EXPECT_FALSE(profile->storeDeviceTokenAndGetDefaultUser());
    EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, row.warning));
    EXPECT_EQ(profile->getUserId(), "");
    EXPECT_EQ(Record(Qlc()).back(), "unload");
  }
}

// The library answers after the installer stopped waiting: that answer writes nothing.
TEST_F(IdentityLibraryTest, ALateCallbackWritesNothing) {
  PlaceSigned(Qlc());
  Scenario(Qlc(), std::string("<defaultUser>") + kUser + "</defaultUser><profile>" + Profile() +
                      "</profile><callback delayMs=\"300\"/>");
  // The limit of 30 ms is a tenth of the callback's delay of 300 ms, so the installer has given up
  // long before the answer comes.
  auto profile = env_.Profile(std::chrono::milliseconds(30));
  EXPECT_FALSE(profile->getDefaultUserForClientId());
  // Releasing the reference waited for the library's own work: the late callback has run.
  EXPECT_TRUE(Recorded(Qlc(), "callback 0"));
  // After a time-out the library stays loaded, even though its callback has run by now.
  EXPECT_FALSE(Recorded(Qlc(), "unload"));
  EXPECT_EQ(profile->getProfileJson(), "");
  EXPECT_EQ(profile->getUserId(), "");
  // The next session is a fresh one, answered in time.
  Scenario(Qlc(), std::string("<defaultUser>") + kUser + "</defaultUser><profile>" + Profile() + "</profile>");
  // The scenario no longer has a delay, and the kept library has to serve this new session.
  auto next = env_.Profile();
  EXPECT_TRUE(next->getDefaultUserForClientId());
  EXPECT_EQ(next->getUserId(), kUser);
}

// A library whose work outlives its reference answers a request that was given up while the next one waits: that
// late answer belongs to the first request and is dropped; the next request takes its own answer.
TEST_F(IdentityLibraryTest, ALateAnswerIsNeverTakenAsTheAnswerOfTheNextRequest) {
  // Each callback waits for its own file to appear, so the order of the two answers is set by the
  // test and not by how fast the threads run.
  const std::string lateGo = env_.sandbox().Join("late-answer-go");
  const std::string ownGo = env_.sandbox().Join("own-answer-go");
  PlaceSigned(Qlc());
  // The first answer cannot come before lateGo is written, so this request is bound to time out.
  // With waits="false", releasing the reference returns while that work is still pending, unlike
  // in the test above.
  Scenario(Qlc(), std::string("<defaultUser>") + kUser + "</defaultUser><profile>" + Profile() +
                      "</profile><callback delayMs=\"0\" after=\"" + lateGo + "\"/><releaseRef waits=\"false\"/>");
  auto first = env_.Profile(std::chrono::milliseconds(30));
  EXPECT_FALSE(first->getDefaultUserForClientId());

  // A second user id, so that the profile shows which of the two answers it took.
  const char kOtherUser[] = "4B1E77A0C3D2@MorvaID";
  Scenario(Qlc(), std::string("<defaultUser>") + kOtherUser + "</defaultUser><profile>" + Profile(kOtherUser) +
                      "</profile><callback delayMs=\"0\" after=\"" + ownGo + "\"/>");
  // Once the second request is made, the first one's answer comes; only after it, the second's own.
  std::thread library([&] {
    // The record holds the lines of both sessions. The first request already left one
    // "accessToken2" line, so a count of two means that the second request has been made.
    auto requests = [&] {
      int count = 0;
      for (const std::string& line : Record(Qlc())) count += line.rfind("accessToken2 ", 0) == 0;
      return count;
    };
    auto callbacks = [&] {
      int count = 0;
      for (const std::string& line : Record(Qlc())) count += line.rfind("callback ", 0) == 0;
      return count;
    };
    // Looks again about every millisecond, at most 30000 times, or some 30 seconds. After that it
    // goes on, so a request that never comes fails the test instead of hanging it.
    for (int i = 0; i < 30000 && requests() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testsupport::WriteFile(lateGo, "");
    // The second answer is let go only after the first callback is in the record; otherwise the
    // two could arrive in either order.
    for (int i = 0; i < 30000 && callbacks() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    testsupport::WriteFile(ownGo, "");
  });
  auto next = env_.Profile();
  // Not fatal, because the thread has to be joined first: destroying a std::thread that can still
  // be joined ends the whole program.
  EXPECT_TRUE(next->getDefaultUserForClientId());
  library.join();
  EXPECT_EQ(next->getUserId(), kOtherUser) << "the first request's late answer was taken";
  // The late answer must not reach the profile that asked for it either, since that request had
  // already returned false.
  EXPECT_EQ(first->getUserId(), "");
}

}  // namespace
