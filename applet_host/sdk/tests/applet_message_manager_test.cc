/*
 * Tests dispatch, identity, registry lookup and sending through a manager subclass whose
 * operations answer with text naming who ran them, so the reply alone shows which path was taken.
 * A recording log hook and a recording host function catch what leaves the manager. The registry
 * is static and shared by the tests in the process, so a test that registers a manager finalizes
 * it before the manager goes out of scope.
 */
#include "applet_host/sdk/applet_message_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "applet_host/sdk/fakes/log_hook_fake.h"

namespace {

using VaskSDK::AppletMessageHandler;
using VaskSDK::AppletMessageManager;
using VaskSDK::AppletMessageOutput;
using VaskSDK::InitializationStructure;
using VaskSDK::MessageObject;
using VaskSDK::MessageStruct;
using VaskSDK::ReplyFreeFunction;

AppletMessageOutput Reply(const std::string& text) {
  AppletMessageOutput output;
  output.text = text;
  return output;
}

// Its replies start with "handler", which sets them apart from the "method" and "object" replies
// of TestManager.
class NamingHandler : public AppletMessageHandler {
 public:
  AppletMessageOutput Init(const std::string& payload) override { return Reply("handler Init " + payload); }
  AppletMessageOutput UserContextData(const std::string& payload) override {
    return Reply("handler UserContextData " + payload);
  }
};

// A party whose operations say who ran them.
class TestManager : public AppletMessageManager {
 public:
  // Setting the ID directly lets a test register or finalize a manager without running initialize.
  explicit TestManager(std::string instanceID = "") { appletInstanceID = std::move(instanceID); }

  // Reads the ID of the object it runs on, so "method on SELF p" and "method on OTHER p" tell a
  // null target from a set one.
  AppletMessageOutput OnSelf(const std::string& payload) { return Reply("method on " + appletInstanceID + " " + payload); }
  AppletMessageOutput OnObject(const MessageObject& message) {
    return Reply("object from " + message.sourceAppletID + " " + message.payload);
  }

  // The cast to a base-class member pointer is valid only while the object it is called on really
  // is a TestManager, so target must be one too.
  void BindMethod(const std::string& name, AppletMessageManager* target = nullptr) {
    methodHandlers[name] = {static_cast<MethodOperation>(&TestManager::OnSelf), target};
  }
  void BindObject(const std::string& name) {
    messageObjectHandlers[name] = static_cast<MessageObjectOperation>(&TestManager::OnObject);
  }
  // Call before initialize, which is what binds the handler's names.
  void InstallHandler() { setHandler(std::make_unique<NamingHandler>()); }
  // Enters the plain pointer without the rest of initialize; finalize must remove it before this
  // object is destroyed.
  void Register() { mInstances[appletInstanceID] = this; }

  // The IDs come out in byte order, since the registry is a std::map keyed by string.
  static std::vector<std::string> RegisteredIDs() {
    std::vector<std::string> ids;
    for (const auto& [id, manager] : mInstances) ids.push_back(id);
    return ids;
  }
};

// A message record for processMessage.
struct Incoming {
  explicit Incoming(const std::string& name, const std::string& payload = "p") {
    object.messageName = name;
    object.payload = payload;
    object.sourceAppletID = "AppsPanel_BL";
  }
  // The record points into object, so the Incoming must stay alive and unchanged while the record
  // is in use.
  const MessageStruct* record() const { return object.convertToMessageStruct(); }
  MessageObject object;
};

// Each case binds one or more tables and checks which of them answers. The target manager is never
// registered, so reaching it depends on the bound pointer and not on its ID.
TEST(AppletMessageManagerTest, DispatchTriesHandlerObjectThenMethodsThenObjectHandlers) {
  TestManager other("OTHER");
  struct Case {
    const char* name;
    std::function<void(TestManager&)> setUp;
    const char* messageName;
    bool handled;
    const char* reply;
  } cases[] = {
      {"handler object first",
       [](TestManager& m) {
         // The same name is bound in all three places, so only the dispatch order can decide the
         // reply.
         m.InstallHandler();
         m.BindMethod("Init");
         m.BindObject("Init");
       },
       "Init", true, "handler Init p"},
      {"without a handler object Init falls through to the methods", [](TestManager& m) { m.BindMethod("Init"); },
       "Init", true, "method on SELF p"},
      {"method with a null target runs on the manager", [](TestManager& m) { m.BindMethod("Refresh"); }, "Refresh",
       true, "method on SELF p"},
      {"method with a target runs on the target", [&other](TestManager& m) { m.BindMethod("Refresh", &other); },
       "Refresh", true, "method on OTHER p"},
      {"a method wins over an object handler of the same name",
       [](TestManager& m) {
         // The object handler is bound first, which shows that the kind of table decides and not
         // the order of binding.
         m.BindObject("Refresh");
         m.BindMethod("Refresh");
       },
       "Refresh", true, "method on SELF p"},
      {"an object handler gets the whole message", [](TestManager& m) { m.BindObject("Refresh"); }, "Refresh", true,
       "object from AppsPanel_BL p"},
      {"a handler-object name the handler is installed for but no method", [](TestManager& m) { m.InstallHandler(); },
       "UserContextData", true, "handler UserContextData p"},
      {"a name bound nowhere", [](TestManager& m) { m.InstallHandler(); }, "GetMenuItems", false, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hook per case clears the recorded lines, so the count of one below cannot include an
    // earlier case.
    VaskSDK::FakeApplicationLogHook log;
    TestManager manager("SELF");
    c.setUp(manager);
    manager.initialize("<CommandLineArguments><appletInstanceID>SELF</appletInstanceID></CommandLineArguments>",
                       nullptr);
    // A marker text tells an output left alone from one that was set to an empty reply.
    AppletMessageOutput output = Reply("untouched");
    Incoming message(c.messageName);
    EXPECT_EQ(manager.processMessage(message.record(), output), c.handled);
    EXPECT_EQ(output.text, c.reply);
    const auto notFound = log.Matching("AppletMessageManager", "message is not defined");
    if (c.handled) {
      EXPECT_TRUE(notFound.empty());
    } else {
      ASSERT_EQ(notFound.size(), 1u);
      EXPECT_EQ(notFound[0].level, 20);
      EXPECT_EQ(notFound[0].domain, "ZEPHB");
      EXPECT_EQ(notFound[0].code, "MethodNotFound");
      // For the unbound case this is "WARN: GetMenuItems message is not defined": the name
      // appears, the payload does not.
      EXPECT_EQ(notFound[0].text, std::string("WARN: ") + c.messageName + " message is not defined");
    }
    // The manager dies at the end of this pass, so its entry must go now. The true result also
    // confirms that initialize registered it.
    EXPECT_TRUE(manager.finalize(nullptr));
  }
}

// This manager is never initialized, so it has no registry entry to remove.
TEST(AppletMessageManagerTest, NullRecordAndUnknownNamesLeaveTheOutputAndLogNoPayload) {
  VaskSDK::FakeApplicationLogHook log;
  TestManager manager("SELF");
  AppletMessageOutput output = Reply("untouched");
  EXPECT_FALSE(manager.processMessage(nullptr, output));
  EXPECT_EQ(output.text, "untouched");
  Incoming secret("Unknown", "<proxy-password>hunter2</proxy-password>");
  EXPECT_FALSE(manager.processMessage(secret.record(), output));
  EXPECT_EQ(output.text, "untouched");
  EXPECT_FALSE(log.AnyLineContains("hunter2"));
  // The message's name must still be logged, exactly once, while its payload stays out.
  EXPECT_EQ(log.Matching("AppletMessageManager", "Unknown").size(), 1u);
}

// Missing or malformed XML is no failure: initialize still returns true and registers the manager
// under the empty ID. In the malformed case the text "x" is there to be read, yet appletID stays
// empty.
TEST(AppletMessageManagerTest, InitializeReadsTheIdentityFromTheCommandLine) {
  struct Case {
    const char* name;
    const char* xml;
    const char* appletID;
    const char* instanceID;
    const char* dir;
    bool highDPI;
  } cases[] = {
      {"every field",
       "<CommandLineArguments><appletID>AppsPanel_BL</appletID><appletVersion>1.0</appletVersion>"
       "<appletInstanceID>I-7</appletInstanceID><appletDIR>/opt/a</appletDIR><isHighDPI>1</isHighDPI>"
       "</CommandLineArguments>",
       "AppsPanel_BL", "I-7", "/opt/a", true},
      {"isHighDPI true is not 1",
       "<CommandLineArguments><appletInstanceID>I-8</appletInstanceID><isHighDPI>true</isHighDPI>"
       "</CommandLineArguments>",
       "", "I-8", "", false},
      {"missing isHighDPI", "<CommandLineArguments><appletInstanceID>I-9</appletInstanceID></CommandLineArguments>",
       "", "I-9", "", false},
      {"XML that does not parse", "<CommandLineArguments><appletID>x</CommandLineArguments", "", "", "", false},
      {"no XML at all", nullptr, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestManager manager;
    EXPECT_TRUE(manager.initialize(c.xml, nullptr));
    EXPECT_EQ(manager.getAppletID(), c.appletID);
    EXPECT_EQ(manager.getAppletInstanceID(), c.instanceID);
    EXPECT_EQ(manager.getAppletDIR(), c.dir);
    EXPECT_EQ(manager.getIsHighDPI(), c.highDPI);
    // Compares the whole registry, so an entry left behind by an earlier case or test would fail
    // here.
    EXPECT_EQ(TestManager::RegisteredIDs(), std::vector<std::string>{c.instanceID});
    // For the empty ID this takes the first-entry rule, which finds the same manager because it is
    // the only one.
    EXPECT_EQ(AppletMessageManager::GetInstance(c.instanceID), &manager);
    EXPECT_TRUE(manager.finalize(nullptr));
    // The second call finds no entry, which shows that the first one removed it.
    EXPECT_FALSE(manager.finalize(nullptr));
    EXPECT_TRUE(TestManager::RegisteredIDs().empty());
  }
}

// Registering "b-2" before "B-1" and still expecting "B-1" shows that the first manager means the
// smallest ID, not the earliest registered.
TEST(AppletMessageManagerTest, GetInstanceFindsByIDOrTheFirstInByteOrder) {
  TestManager b("b-2");
  TestManager a("B-1");  // "B" sorts before "b"
  struct Case {
    const char* name;
    bool registered;
    const char* query;
    AppletMessageManager* expected;
  } cases[] = {
      {"null with an empty registry", false, nullptr, nullptr},
      {"unknown with an empty registry", false, "x", nullptr},
      {"null gives the smallest ID", true, nullptr, &a},
      {"empty gives the smallest ID", true, "", &a},
      {"a known ID", true, "b-2", &b},
      {"an unknown ID", true, "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registered) {
      b.Register();
      a.Register();
    }
    EXPECT_EQ(AppletMessageManager::GetInstance(c.query), c.expected);
    // A std::string must not be built from a null pointer, so the null query is tried only through
    // the other overload.
    if (c.query != nullptr) {
      EXPECT_EQ(AppletMessageManager::GetInstance(std::string(c.query)), c.expected);
    }
    // Empties the registry for the next case. The results are ignored because cases that
    // registered nothing get false.
    a.finalize(nullptr);
    b.finalize(nullptr);
  }
}

// What reached the host function of the sending tests.
MessageObject g_sent;
// Copies the message because the record belongs to the sender and is only lent for the call. The
// free slot stays null, since the reply is a literal that must not be freed.
const char* RecordingHost(const MessageStruct* message, ReplyFreeFunction*) {
  g_sent = MessageObject(*message);
  return "host reply";
}

// Every case goes through the registered host function, so g_sent shows the message as another
// module would receive it.
TEST(AppletMessageManagerTest, SendingFillsOnlyEmptySourceFieldsAndShapesTheMessage) {
  TestManager manager;
  InitializationStructure init{0, &RecordingHost, nullptr, nullptr, nullptr};
  manager.initialize(
      "<CommandLineArguments><appletID>AppsPanel_BL</appletID><appletVersion>1.0</appletVersion>"
      "<appletInstanceID>I-1</appletInstanceID></CommandLineArguments>",
      &init);
  struct Case {
    const char* name;
    std::function<std::string()> send;
    const char* targetType;
    const char* targetAppletID;
    const char* sourceAppletID;
    bool isAsync;
  } cases[] = {
      {"a set source is kept",
       [&manager] {
         MessageObject message;
         // Only this one source field is set. The shared checks below still expect version "1.0"
         // and instance "I-1", so filling works field by field.
         message.sourceAppletID = "Other";
         message.messageName = "N";
         return manager.sendMessage(message);
       },
       "Invalid", "", "Other", false},
      {"to the core", [&manager] { return manager.sendSyncMessageToCore("N", "x"); }, "Core", "", "AppsPanel_BL",
       false},
      {"to an applet", [&manager] { return manager.sendSyncMessageToApplet("MDCS", "2.0", "N", "x"); }, "Applet",
       "MDCS", "AppsPanel_BL", false},
      {"to an applet, not waiting", [&manager] { return manager.sendAsyncMessageToApplet("MDCS", "2.0", "N", "x"); },
       "Applet", "MDCS", "AppsPanel_BL", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the record so that a case whose message never arrives cannot pass on the previous
    // one.
    g_sent = MessageObject();
    // The asynchronous case expects the reply too: isAsync travels as a flag, and the host's
    // answer is still returned.
    EXPECT_EQ(c.send(), "host reply");
    EXPECT_EQ(g_sent.targetType, c.targetType);
    EXPECT_EQ(g_sent.targetAppletID, c.targetAppletID);
    EXPECT_EQ(g_sent.sourceAppletID, c.sourceAppletID);
    EXPECT_EQ(g_sent.sourceAppletVersion, "1.0");
    EXPECT_EQ(g_sent.sourceInstanceID, "I-1");
    EXPECT_EQ(g_sent.messageName, "N");
    EXPECT_EQ(g_sent.isAsync, c.isAsync);
  }
  manager.finalize(nullptr);
}

}  // namespace
