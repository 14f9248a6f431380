/*
 * Checks how load and unload requests are built and how their replies are judged, with a scripted
 * manager in place of a real core. A test constructs the manager, which enters itself in the
 * registry under a fixed ID; the request then reaches it without being passed it, and its canned
 * reply decides the result. The message it kept is parsed again as XML to check the attributes.
 * With no manager alive, a request fails.
 */
#include "applet_host/sdk/core_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "applet_host/sdk/applet_message_manager.h"
#include "foundation/xml_parser.h"

namespace {

using VaskSDK::AppletMessageManager;
using VaskSDK::MessageObject;

// A party whose core answers with a scripted reply and which keeps what it sent.
class ScriptedManager : public AppletMessageManager {
 public:
  // Both managers and requests rely on this entry. The ID is the same for each manager, so a
  // second one alive at the same time would take over the first one's entry.
  explicit ScriptedManager(std::string reply) : reply_(std::move(reply)) {
    appletInstanceID = "HOST";
    mInstances[appletInstanceID] = this;
  }
  ~ScriptedManager() override { finalize(nullptr); }

  std::string sendMessage(MessageObject& message) override {
    ++sends;
    sent = message;
    return reply_;
  }

  int sends = 0;
  MessageObject sent;

 private:
  std::string reply_;
};

// Starts from a marker, so that a payload that does not parse gives "<missing>" and not an empty
// string that could pass for an empty attribute.
std::string Attribute(const std::string& xml, const std::string& name) {
  QUILUtils::XMLParser document;
  std::string value = "<missing>";
  if (document.initWithXMLString(xml)) document.stringValueForXQuery("/applet/@" + name, value);
  return value;
}

TEST(CoreRequestsTest, LoadAppletTakesTheInstanceIDOnlyFromXmlThatHasOne) {
  struct Case {
    const char* name;
    const char* reply;
    bool loaded;
    const char* instanceAfter;
  } cases[] = {
      {"an instanceID", "<applet><instanceID>NEW-ID</instanceID></applet>", true, "NEW-ID"},
      {"an instanceID anywhere", "<reply><applet><instanceID>DEEP</instanceID></applet></reply>", true, "DEEP"},
      {"XML without instanceID", "<applet/>", false, "OLD-ID"},
      {"a reply that is not XML", "instanceID", false, "OLD-ID"},
      {"an empty reply", "", false, "OLD-ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager(c.reply);
    // Goes in as the ID to send and comes out as the ID received. In the first case the payload
    // still carries OLD-ID while this variable ends as NEW-ID.
    std::string instanceID = "OLD-ID";
    EXPECT_EQ(VaskSDK::Core::LoadApplet("AppsPanel_BL", "1.0", instanceID), c.loaded);
    EXPECT_EQ(instanceID, c.instanceAfter);
    ASSERT_EQ(manager.sends, 1);
    EXPECT_EQ(manager.sent.targetType, "Core");
    EXPECT_EQ(manager.sent.messageName, "LoadApplet");
    EXPECT_FALSE(manager.sent.isAsync);
    EXPECT_EQ(Attribute(manager.sent.payload, "appletID"), "AppsPanel_BL");
    EXPECT_EQ(Attribute(manager.sent.payload, "appletVersion"), "1.0");
    EXPECT_EQ(Attribute(manager.sent.payload, "instanceID"), "OLD-ID");
  }
}

// The reply is compared whole and with case: "true " fails for its trailing blank, "True" for its
// capital.
TEST(CoreRequestsTest, UnloadAppletSucceedsOnlyOnExactlyTrue) {
  struct Case {
    const char* reply;
    bool unloaded;
  } cases[] = {{"true", true}, {"True", false}, {"true ", false}, {"", false}, {"<true/>", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("reply '") + c.reply + "'");
    ScriptedManager manager(c.reply);
    EXPECT_EQ(VaskSDK::Core::UnloadApplet("AppsPanel_BL", "1.0", "I-3"), c.unloaded);
    ASSERT_EQ(manager.sends, 1);
    EXPECT_EQ(manager.sent.messageName, "UnloadApplet");
    EXPECT_EQ(Attribute(manager.sent.payload, "instanceID"), "I-3");
  }
}

TEST(CoreRequestsTest, NothingIsSentWithoutAManagerOrARequestThatCanBeBuilt) {
  std::string instanceID = "KEEP";
  EXPECT_FALSE(VaskSDK::Core::LoadApplet("AppsPanel_BL", "1.0", instanceID));
  EXPECT_FALSE(VaskSDK::Core::UnloadApplet("AppsPanel_BL", "1.0", instanceID));
  EXPECT_EQ(instanceID, "KEEP");

  // A control character cannot be carried in an XML 1.0 attribute: no request goes out half-built.
  ScriptedManager manager("<applet><instanceID>X</instanceID></applet>");
  // The scripted reply would make this load succeed, so a false result with no sends shows that
  // the request stopped before sending.
  EXPECT_FALSE(VaskSDK::Core::LoadApplet(std::string("Apps\x01Panel"), "1.0", instanceID));
  EXPECT_EQ(instanceID, "KEEP");
  EXPECT_EQ(manager.sends, 0);
}

}  // namespace
