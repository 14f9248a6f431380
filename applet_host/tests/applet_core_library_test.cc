#include "applet_host/applet_core_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "applet_host/sdk/core_requests.h"
#include "applet_host/sdk/fakes/log_hook_fake.h"
#include "applet_host/tests/core_test_host.h"
#include "platform/code_signature.h"
#include "platform/running_executable.h"
#include "testsupport/build_signing.h"
#include "testsupport/sandbox.h"
#include "testsupport/test_files.h"
#include "testsupport/test_signing_authority.h"

namespace {

namespace fs = std::filesystem;
using applet_host_test::CoreRecord;
using applet_host_test::InitializationXml;
using applet_host_test::TestHost;

constexpr char kHostTag[] = "LMIMMessageManager";

// How a candidate place for the core is filled.
enum class Placement { kAbsent, kSigned, kUnsigned, kOtherSigner, kChanged, kLinkToSigned, kFolder };

class AppletCoreLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trust_.ok());
    // The installer's bundle lies in the sandbox, so both places the core may lie are in it.
    platform::SetRunningExecutablePathForTesting(
        sandbox_.Join("apps/Lumera Installer.app/Contents/MacOS/Lumera Installer"));
    places_ = AppletCoreLibrary::CandidatePaths();
    ASSERT_EQ(places_.size(), 2u);
    // The tests delete the folders of these places recursively, so a path outside the sandbox has
    // to stop the test here.
    for (const std::string& place : places_) ASSERT_EQ(place.rfind(sandbox_.folder(), 0), 0u) << place;
    ASSERT_EQ(places_[0], sandbox_.Join("Core/Core.so"));
    ASSERT_EQ(places_[1], sandbox_.Path("/var/lib/Morva/Morva Desktop Common/Core/Core.so"));
  }
  // The path is global to the process and would otherwise lead later tests into a sandbox that is
  // gone.
  void TearDown() override { platform::SetRunningExecutablePathForTesting(""); }

  // The target must not exist yet, since copy_file throws on an existing file; callers clear the
  // folder first. A failed ASSERT leaves only this function, and the calling test goes on with the
  // failure recorded.
  void Place(Placement placement, const std::string& path, const char* built = APPLET_CORE_STAND_IN) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    switch (placement) {
      case Placement::kAbsent: break;
      case Placement::kSigned: ASSERT_TRUE(testsupport::PlaceSignedFile(built, path)); break;
      case Placement::kUnsigned: fs::copy_file(built, path); break;
      case Placement::kOtherSigner: {
        testsupport::TestSigningAuthority stranger(sandbox_.Join("stranger-ca"), "Stranger Root");
        ASSERT_TRUE(stranger.ok());
        // Both roots are trusted: the file is validly signed, only not by the maker.
        platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()) +
                                                       stranger.rootPem());
        fs::copy_file(built, path);
        std::string error;
        ASSERT_TRUE(platform::SignFile(path, stranger.Issue("Someone Else Incorporated"), error)) << error;
        break;
      }
      case Placement::kChanged: {
        // Signed first and changed afterwards, so the signature beside the file still describes
        // the old bytes.
        ASSERT_TRUE(testsupport::PlaceSignedFile(built, path));
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-1, std::ios::end);
        const char last = static_cast<char>(file.get());
        // Reading moved the position past the last byte, so it is set back before writing. A
        // stream also needs a seek between reading and writing. Flipping the lowest bit turns 0x41
        // into 0x40, for example, and leaves the file length as it was.
        file.seekp(-1, std::ios::end);
        file.put(static_cast<char>(last ^ 0x01));
        break;
      }
      case Placement::kLinkToSigned:
        ASSERT_TRUE(testsupport::PlaceSignedFile(built, path + ".real"));
        fs::create_symlink(path + ".real", path);
        // The link gets a signature file under its own name, so that it is refused for being a
        // link and not for a missing signature.
        fs::copy_file(path + ".real.p7s", path + ".p7s");
        break;
      // Creates a folder with the very name of the library file.
      case Placement::kFolder: fs::create_directories(path); break;
    }
  }

  // Picks the host's own lines of exactly one level, in the order they were logged. The tests use
  // 40 for refusals and initialisation errors and 50 for finding no core to load.
  std::vector<VaskSDK::LoggedLine> HostLines(int level) const {
    std::vector<VaskSDK::LoggedLine> lines;
    for (const VaskSDK::LoggedLine& line : log_.lines()) {
      if (line.tag == kHostTag && line.level == level && line.domain == "ZEPHB") lines.push_back(line);
    }
    return lines;
  }

  testsupport::Sandbox sandbox_;
  testsupport::ScopedBuildSigningTrust trust_;
  VaskSDK::FakeApplicationLogHook log_;
  std::vector<std::string> places_;
};

// A refusal at the first place does not end the search: the second place is still tried. An absent
// file is passed over without a refusal line, while a file that is present but not accepted gets
// one.
TEST_F(AppletCoreLibraryTest, OnlyAnUnchangedCoreSignedByTheMakerLoadsAndARefusedOneCountsAsAbsent) {
  struct Case {
    const char* name;
    Placement first;
    Placement second;
    int loadedFrom;  // index of the place, -1 none
    const char* firstReason;  // part of the refusal line of the first place; null: no line for it
  } cases[] = {
      {"signed at the first place", Placement::kSigned, Placement::kSigned, 0, nullptr},
      {"only at the shared folder", Placement::kAbsent, Placement::kSigned, 1, nullptr},
      {"absent at both places", Placement::kAbsent, Placement::kAbsent, -1, nullptr},
      {"unsigned first", Placement::kUnsigned, Placement::kSigned, 1, "no signature"},
      {"signed by another name first", Placement::kOtherSigner, Placement::kSigned, 1, "Someone Else Incorporated"},
      {"changed after signing first", Placement::kChanged, Placement::kSigned, 1, "does not match"},
      {"a link to a signed copy first", Placement::kLinkToSigned, Placement::kSigned, 1, "symbolic links"},
      {"a folder named Core.so first", Placement::kFolder, Placement::kSigned, 1, "cannot open"},
      {"unsigned at both places", Placement::kUnsigned, Placement::kUnsigned, -1, "no signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the last case placed has to go, signature files and links included, or it would
    // count for this case.
    fs::remove_all(sandbox_.Join("Core"));
    fs::remove_all(fs::path(places_[1]).parent_path());
    // The case with another signer added a second root; without this reset it would stay trusted
    // in the cases after it.
    platform::SetCodeSigningTrustAnchorsForTesting(testsupport::ReadFile(testsupport::BuildSigningRootPath()));
    Place(c.first, places_[0]);
    Place(c.second, places_[1]);
    // Only lines written by load() may be counted below.
    log_.Clear();

    AppletCoreLibrary core;
    EXPECT_EQ(core.load(), c.loadedFrom >= 0);
    EXPECT_EQ(core.isLoaded(), c.loadedFrom >= 0);
    // With nothing loaded, the path stays at the last place tried, which is why -1 maps to index
    // 1.
    EXPECT_EQ(core.path(), places_[c.loadedFrom >= 0 ? c.loadedFrom : 1]);

    const auto refusals = HostLines(40);
    const auto failures = HostLines(50);
    size_t expectedRefusals = c.firstReason != nullptr ? 1 : 0;
    // The second place is reached only if the first one fails. Unsigned at both places gives 1 + 1
    // = 2 lines, absent at both gives 0, and unsigned first with a signed second gives 1.
    if (c.loadedFrom < 0 && c.second != Placement::kAbsent) ++expectedRefusals;
    ASSERT_EQ(refusals.size(), expectedRefusals);
    if (c.firstReason != nullptr) {
      EXPECT_NE(refusals[0].text.find("'" + places_[0] + "'"), std::string::npos) << refusals[0].text;
      EXPECT_NE(refusals[0].text.find(c.firstReason), std::string::npos) << refusals[0].text;
    }
    if (c.loadedFrom < 0) {
      // One failure line stands for the whole search and names the second place only; the refusal
      // lines tell about the places one by one.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].text, "Unable to load core library at path '" + places_[1] + "'");
      continue;
    }
    EXPECT_TRUE(failures.empty());
    // What loaded is the stand-in core: it answers a core message without being initialised.
    VaskSDK::MessageObject message;
    message.targetType = "Core";
    message.messageName = "GetCurrentApplicationVersion";
    EXPECT_EQ(core.processMessage(message.convertToMessageStruct()), "6.3.0.20");
    EXPECT_TRUE(core.unload());
  }
}

// The core at the shared folder, the echo applet below it, a scenario beside the core.
class CoreConversationTest : public AppletCoreLibraryTest {
 protected:
  // The scenario goes in after the core because Place creates the folder. An empty scenario writes
  // no file at all.
  void PlaceCore(const std::string& scenario, const char* built = APPLET_CORE_STAND_IN) {
    Place(Placement::kSigned, places_[1], built);
    // Two levels up from the library: ".../Morva Desktop Common/Core/Core.so" gives ".../Morva
    // Desktop Common", the folder that holds both Core and Applets.
    vozPath_ = fs::path(places_[1]).parent_path().parent_path().string();
    std::error_code ec;
    fs::create_directories(vozPath_ + "/Applets/EchoApplet", ec);
    // Between cases only the Core folder is removed, so the applet of the case before is still
    // there; without overwriting, copy_file would throw.
    fs::copy_file(ECHO_APPLET_MODULE, vozPath_ + "/Applets/EchoApplet/EchoApplet.so",
                  fs::copy_options::overwrite_existing);
    if (!scenario.empty()) testsupport::WriteFile(fs::path(places_[1]).parent_path() / "scenario.xml", scenario);
  }

  // Loads and initialises the core with the test host's function.
  bool StartCore(AppletCoreLibrary& core) {
    if (!core.load()) return false;
    // The core is given the address of this structure, so it is a member that outlives the call.
    // The host function is a plain function pointer and carries no object with it.
    init_ = VaskSDK::InitializationStructure{0, &TestHost::HostFunction, QUILUtils::ApplicationLogHook(), nullptr,
                                             nullptr};
    return core.initialize(InitializationXml(core.path(), vozPath_), &init_);
  }

  std::string vozPath_;
  VaskSDK::InitializationStructure init_{};
};

// Runs the same conversation twice, once with replies that must be freed and once with static ones
// that must not be, and compares the core's own list of replies with its list of frees.
TEST_F(CoreConversationTest, TheHostLoadsAnAppletTalksThroughTheCoreAndEveryAllocatedReplyIsFreedOnce) {
  struct Case {
    const char* name;
    const char* replies;
  } cases[] = {{"replies allocated with a free function", "allocated"}, {"static replies", "static"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the record of the case before, so the counts below belong to this run alone.
    fs::remove_all(fs::path(places_[1]).parent_path());
    PlaceCore(std::string("<scenario><replies kind=\"") + c.replies +
              "\"/><applicationVersion>7.1.0.5</applicationVersion>"
              "<hostCall on=\"SetPersonGuid\" targetAppletID=\"LMIM\" sourceAppletID=\"AppsPanel_BL\" "
              "messageName=\"FromCoreThread\" payload=\"token=secret-access-token\"/></scenario>");
    log_.Clear();
    AppletCoreLibrary core;
    // The host is created before the core starts and takes part in the requests: LoadApplet below
    // names no manager and has to find one.
    TestHost host(core);
    ASSERT_TRUE(StartCore(core));

    std::string instanceID;
    ASSERT_TRUE(VaskSDK::Core::LoadApplet("EchoApplet", "1.0", instanceID));
    EXPECT_FALSE(instanceID.empty());
    EXPECT_EQ(host.sendSyncMessageToApplet("EchoApplet", "1.0", "Echo", "password=secret-proxy-password"),
              "password=secret-proxy-password");
    EXPECT_EQ(host.sendSyncMessageToApplet("EchoApplet", "1.0", "Identity", ""),
              "EchoApplet|" + instanceID + "|0|" + vozPath_ + "/Applets/EchoApplet");
    // The applet asks the host: the core hands it over on the applet's thread, which is the sender's here.
    EXPECT_EQ(host.sendSyncMessageToApplet("EchoApplet", "1.0", "AskHost", "q"), "host answer: q");
    // Comparing the whole list also proves that the question arrived exactly once.
    EXPECT_EQ(host.questionThreads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(host.sendSyncMessageToCore("GetCurrentApplicationVersion", ""), "7.1.0.5");
    // The empty reply alone does not say where the message went; the record checked below shows
    // that it was delivered to nobody.
    EXPECT_EQ(host.sendSyncMessageToApplet("NotLoaded", "1.0", "Echo", "lost"), "");

    // A message from a thread of the core's own reaches the host's handler.
    EXPECT_EQ(host.sendSyncMessageToCore("SetPersonGuid", ""), "");
    std::string payload;
    std::thread::id coreThread;
    // The message comes from another thread and may arrive after the call that set it off has
    // returned, so the test waits for it.
    ASSERT_TRUE(host.WaitForCoreThreadMessage(payload, coreThread));
    EXPECT_EQ(payload, "token=secret-access-token");
    EXPECT_NE(coreThread, std::this_thread::get_id());

    EXPECT_TRUE(VaskSDK::Core::UnloadApplet("EchoApplet", "1.0", instanceID));
    // The same ID a second time: the applet is gone, and the request has to say so.
    EXPECT_FALSE(VaskSDK::Core::UnloadApplet("EchoApplet", "1.0", instanceID));
    // Finalising comes before unloading, while the core's code is still in memory.
    EXPECT_TRUE(core.finalize());
    EXPECT_TRUE(core.unload());

    // Read only now, because the record must also contain the finalisation and the last frees.
    CoreRecord record(places_[1]);
    ASSERT_TRUE(record.loaded());
    // The record holds the conversation, so only its owner may read or write it. The mask limits
    // the comparison to the nine read, write and execute bits and the three special ones.
    EXPECT_EQ(fs::status(fs::path(places_[1]).parent_path() / "record.xml").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(record.Values("/record/message[@name='Echo' and @targetAppletID='NotLoaded']/@delivered"),
              std::vector<std::string>{"nobody"});
    EXPECT_EQ(record.Values("/record/message[@name='HostQuestion']/@delivered"), std::vector<std::string>{"host"});
    EXPECT_EQ(record.Values("/record/hostCall[@name='FromCoreThread']"), std::vector<std::string>{"host took it"});
    EXPECT_EQ(record.Count("/record/finalize"), 1);
    const std::vector<std::string> handedOut = record.Values("/record/reply/@id");
    const std::vector<std::string> freed = record.Values("/record/freed/@id");
    if (std::string(c.replies) == "allocated") {
      EXPECT_GE(handedOut.size(), 8u);
    } else {
      EXPECT_TRUE(handedOut.empty());
    }
    // Equal lists mean that each reply was freed once and in the order it was handed out: a
    // missing, repeated or swapped ID would differ. With static replies both lists are empty.
    EXPECT_EQ(freed, handedOut);
    EXPECT_EQ(record.Count("/record/strayFree"), 0);
    // Payloads and replies carry passwords and tokens: none of them reaches the log.
    EXPECT_FALSE(log_.AnyLineContains("secret-"));
  }
}

// Only a return value of 1 counts as initialised; 0 and 2 are both failures. A core without
// processMessage still loads and initialises, and the lack shows only as failed requests and empty
// replies.
TEST_F(CoreConversationTest, AFailingCoreGivesFailuresAndEmptyRepliesNeverACrash) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* built;
    bool initialized;
    const char* initializeLine;  // the level-40 line, null for none
    bool appletLoads;  // when initialised
  } cases[] = {
      {"initialize answers 0", "<scenario><initialize result=\"0\"/></scenario>", APPLET_CORE_STAND_IN, false,
       "Error during initializing Core and Core Extensions! with return value : 0", false},
      {"initialize answers 2", "<scenario><initialize result=\"2\"/></scenario>", APPLET_CORE_STAND_IN, false,
       "Error during initializing Core and Core Extensions! with return value : 2", false},
      {"initialize answers 1 after a while", "<scenario><initialize delayMilliseconds=\"5\"/></scenario>",
       APPLET_CORE_STAND_IN, true, nullptr, true},
      {"LoadApplet answers what is not XML", "<scenario><loadApplet reply=\"notXml\"/></scenario>",
       APPLET_CORE_STAND_IN, true, nullptr, false},
      {"LoadApplet answers without an instanceID", "<scenario><loadApplet reply=\"noInstanceID\"/></scenario>",
       APPLET_CORE_STAND_IN, true, nullptr, false},
      {"no processMessage", "", APPLET_CORE_WITHOUT_PROCESS_MESSAGE, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(places_[1]).parent_path());
    PlaceCore(c.scenario, c.built);
    log_.Clear();
    AppletCoreLibrary core;
    TestHost host(core);
    EXPECT_EQ(StartCore(core), c.initialized);
    // Taken before any request is made, so that lines logged later cannot be counted as
    // initialisation errors.
    const auto initLines = HostLines(40);
    if (c.initializeLine != nullptr) {
      ASSERT_EQ(initLines.size(), 1u);
      EXPECT_EQ(initLines[0].text, c.initializeLine);
      // The code stays "2" whether the core returned 0 or 2; the returned value appears only in
      // the text.
      EXPECT_EQ(initLines[0].code, "2");
    } else {
      EXPECT_TRUE(initLines.empty());
    }
    if (!c.initialized) {
      // A host whose core failed to start does not talk to it; it only lets it go.
      EXPECT_TRUE(core.unload());
      continue;
    }
    // A value that no reply contains, so that any write to it by a failed load would show.
    std::string instanceID = "BEFORE";
    EXPECT_EQ(VaskSDK::Core::LoadApplet("EchoApplet", "1.0", instanceID), c.appletLoads);
    if (!c.appletLoads) {
      EXPECT_EQ(instanceID, "BEFORE");
    }
    // Follows the load result: an applet that did not load gives an empty reply where a loaded one
    // sends back "x".
    EXPECT_EQ(host.sendSyncMessageToApplet("EchoApplet", "1.0", "Echo", "x"), c.appletLoads ? "x" : "");
    // Here a core is loaded, so this covers the null message itself and not the case of a missing
    // core.
    EXPECT_EQ(core.processMessage(nullptr), "");
    EXPECT_TRUE(core.finalize());
    EXPECT_TRUE(core.unload());
  }
}

// No core is placed and load() is never called. Each call reports failure or gives an empty reply,
// and none of them logs a line, unlike a load that finds no core.
TEST_F(AppletCoreLibraryTest, CallsWithoutALoadedCoreDoNothing) {
  AppletCoreLibrary core;
  VaskSDK::MessageObject message;
  VaskSDK::InitializationStructure init{};
  EXPECT_FALSE(core.initialize("<Application/>", &init));
  EXPECT_EQ(core.processMessage(message.convertToMessageStruct()), "");
  EXPECT_FALSE(core.finalize());
  EXPECT_FALSE(core.unload());
  EXPECT_TRUE(log_.lines().empty());
}

}  // namespace
