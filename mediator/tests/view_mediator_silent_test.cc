// The silent mediator: native-to-page messages leave as packets 3 that the other process's gateway hands on
// unchanged, page messages of the other process run through the dispatcher, the user's own messages are not taken,
// and the labels it gives the analytics are empty.
#include "mediator/view_mediator_silent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/comm_bridge_impl.h"
#include "mediator/tests/view_mediator_test_support.h"
#include "workflow/message_gateway_packets.h"

namespace mediator_test {
namespace {

// The gateway as it is, with its packets going to the workflow context's recording peer channel.
class PeerGateway : public MessageGateway {
 public:
  // Keeps a reference, so the peer channel must outlive the gateway. Incoming packets still run
  // through the base class's code; sending alone is replaced.
  PeerGateway(WorkflowContext& context, workflow_fakes::FakePeerChannel& peer) : MessageGateway(context), peer_(peer) {}
  int sendPacket(PeerPacketId id, const std::string& payload) override { return peer_.sendPacket(id, payload); }

 private:
  workflow_fakes::FakePeerChannel& peer_;
};

CommunicationBridge::CBPacket Packet(PeerPacketId type, const std::string& data) {
  CommunicationBridge::CBPacket packet;
  packet.type = type;
  packet.data = data;
  // The length counts the closing zero as well: "ab" gives 3.
  packet.length = static_cast<uint32_t>(data.size() + 1);
  return packet;
}

class SilentMediatorTest : public ::testing::Test {
 protected:
  // The members exist by now, so the environment can be given their addresses. From here on the
  // silent mediator takes the place of the recording one.
  SilentMediatorTest() {
    env_.UseMediator(&silent_);
    env_.UseGateway(&gateway_);
  }
  // Runs before the members are destroyed, so the environment lets go of the gateway and the
  // mediator while both still exist. Null puts the recording mediator back.
  ~SilentMediatorTest() override {
    env_.UseGateway(nullptr);
    env_.UseMediator(nullptr);
  }

  // A page message as the other process forwards it.
  void FromOtherProcess(const std::string& name, const std::string& data) {
    // Name and data are packed into one payload and go through the gateway's own processPacket,
    // the way a received packet would.
    gateway_.processPacket(Packet(CB_PktID_MessageFromView, BuildViewMessagePayload(name, data)));
  }

  // Must stay the first member: the mediator and the gateway are built on its contexts and are
  // destroyed before it.
  MediatorEnvironment env_;
  ViewMediatorSilent silent_{env_.mediatorContext()};
  PeerGateway gateway_{env_.workflowContext(), env_.workflowContext().peer};
};

// The expected data is compared character by character. Numbers and flags travel as text ("40",
// "false"), the keys are sorted, quotes are escaped while "<a & b>" is not, and the alert's JSON
// ends with a line break that the progress data lacks.
TEST_F(SilentMediatorTest, PageMessagesGoToTheOtherProcessUnchanged) {
  const struct {
    const char* name;
    std::function<void(ViewMediatorBase&)> send;
    Message message;
  } rows[] = {
      {"progress", [](ViewMediatorBase& m) { m.updateMLMProgress(40, false); },
       {"updateMLMProgress", "{\"isCancelEnabled\":\"false\",\"progress\":\"40\"}"}},
      {"an alert with markup and quotes",
       [](ViewMediatorBase& m) { m.showErrorAlert("E", 1, "P7", "<a & b>", "\"t\"", "", false); },
       {"showErrorAlert",
        "{\"appendParamsAtEnd\":\"false\",\"errorCode\":\"P7\",\"errorParam\":\"<a & b>\",\"errorTitle\":"
        "\"\\\"t\\\"\",\"errorType\":\"E\",\"moreInfoLink\":\"\",\"showContinue\":\"false\",\"showOpen\":\"true\","
        "\"showRetry\":\"false\",\"showYes\":\"false\",\"systemRequirementURL\":\"\"}\n"}},
      {"no data", [](ViewMediatorBase& m) { m.showQuittingScreen(); }, {"showQuittingScreen", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.workflowContext().peer.Clear();
    row.send(silent_);
    const auto packets = env_.workflowContext().peer.Packets();
    // One message makes one packet. ASSERT guards the access to element 0 that follows.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].id, CB_PktID_MessageToView);

    // The interactive process's gateway gives its mediator the same name and data.
    workflow_fakes::FakeWorkflowContext interactive;
    // The receiver has a context of its own, so the packet is the only way the message can reach
    // it.
    MessageGateway receiver(interactive);
    ASSERT_TRUE(receiver.processPacket(Packet(packets[0].id, packets[0].payload)));
    EXPECT_EQ(interactive.view.Calls(),
              std::vector<std::string>{"sendMessageToView(" + row.message.name + "|" + row.message.data + ")"});
  }
}

TEST_F(SilentMediatorTest, MessagesOfTheOtherProcessRunThroughTheDispatcher) {
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  FromOtherProcess("retryClicked", "");
  EXPECT_EQ(env_.record().uiAction, UIAction::kRetry);
  // The text "true" arrives in the record as 1.
  FromOtherProcess("overrideCrossButtonState", "true");
  EXPECT_EQ(env_.record().closeButtonOverridden, 1);
  FromOtherProcess("quitConfirmationYesClicked", "ChangedMind");
  EXPECT_EQ(env_.record().quitConfirmed, 1);
  EXPECT_EQ(env_.record().uiAction, UIAction::kQuitConfirmed);
}

TEST_F(SilentMediatorTest, ItsAnalyticsLabelsAreEmpty) {
  env_.record().state = WorkflowState::SHOWING_WELCOME_SCREEN;
  FromOtherProcess("welcomeContinueButtonClick", "");
  // Set by hand between the two messages, so that the second one meets the state of its own page.
  env_.record().state = WorkflowState::SHOWING_PII_SCREEN;
  FromOtherProcess("piiContinueButtonClicked", "");
  EXPECT_EQ(env_.record().state, WorkflowState::PII_SCREEN_SHOWN);
  const auto collections = env_.CollectionEvents();
  ASSERT_EQ(collections.size(), 2u);
  for (const auto& event : collections) EXPECT_EQ(event.Property("event.value"), "");
  int consents = 0;
  for (const auto& event : env_.QeltEvents()) {
    // Other events may be recorded beside the consent ones, so they are skipped rather than
    // counted as failures.
    if (event.Property("eventType") != "brix-pii-notice-continue") continue;
    ++consents;
    // Checked apart from the value, to tell an empty label from one that was left out.
    EXPECT_TRUE(event.Has("consentButtonLabel"));
    EXPECT_EQ(event.Property("consentButtonLabel"), "");
  }
  EXPECT_EQ(consents, 2);  // the service event and the consent event of the notice
}

TEST_F(SilentMediatorTest, TheUsersOwnMessagesAreNotTakenFromTheOtherProcess) {
  // The services run so that a text message request, if one were sent, would be recorded instead
  // of failing unnoticed.
  ASSERT_TRUE(env_.StartServices());
  const std::string folder = env_.sandbox().folder();
  // The file exists, so openFileURL cannot be refused merely because its target is missing.
  testsupport::WriteFile(folder + "/guide.pdf", "%PDF");
  int chooserRuns = 0;
  // Counts its runs and answers true in place of a real folder dialog.
  silent_.setInstallLocationChooserForTesting([&](std::string&, std::string&, const std::string&) {
    ++chooserRuns;
    return true;
  });
  const struct {
    const char* name;
    std::string data;
  } rows[] = {
      {"openurl", "https://www.morva.com/"},
      {"openFileURL", folder + "/guide.pdf"},
      {"openUrlInBrowser", "{\"url\":\"https://www.morva.com/\"}"},
      {"searchPelisInBrowser", "{\"searchQuery\":\"lumera\"}"},
      {"learnMoreClicked", "{\"url\":\"https://www.morva.com/\",\"index\":\"1\",\"cardID\":\"c\"}"},
      {"sendSMS", "{\"phoneNumber\":\"+49 170 1234567\",\"mobileApp\":\"x\"}"},
      {"locationChangeClicked", "{\"alertTitle\":\"T\",\"alertText\":\"X\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.ClearRecords();
    FromOtherProcess(row.name, row.data);
    EXPECT_TRUE(env_.Opened().empty());
    EXPECT_TRUE(env_.analytics().Events().empty());
    // The warning shows that the message reached the mediator and was dropped there, which the
    // empty records alone would not prove.
    EXPECT_TRUE(env_.logger().Has(quil::QUIL_LOG_WARN, "Dropping " + std::string(row.name) +
                                                           " from the other process: it runs in the user's own "
                                                           "process."));
    EXPECT_TRUE(env_.workflowContext().peer.Packets().empty());
  }
  // Checked once after the loop: ClearRecords resets neither this counter nor the requests of the
  // services, so both cover all the rows.
  EXPECT_EQ(chooserRuns, 0);
  EXPECT_TRUE(env_.RequestsTo(testsupport::LocalServices::kSmsPath).empty());
}

}  // namespace
}  // namespace mediator_test
