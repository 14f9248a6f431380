// The collection sender's event parameters and its replaceable sink.
#include "analytics/ravix_wrapper.h"

#include <gtest/gtest.h>

namespace {

TEST(RavixWrapperTest, CollectionEventsKeepTheirOwnKeysOverTheCallersExtras) {
  std::vector<RavixWrapper::Params> sent;
  RavixWrapper::setEventSink([&sent](const RavixWrapper::Params& params) {
    sent.push_back(params);
    return true;
  });
  EXPECT_TRUE(RavixWrapper::getInstance()->sendEvent("brix-launch", "Boot Strap", "click", "binary", "",
                                                     {{"event.type", "forged"}, {"lmi.browser", "Opera"}}));
  EXPECT_TRUE(RavixWrapper::getInstance()->sendEvent("", "", "render", "screen", "yes", {}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (RavixWrapper::Params{{"event.context_guid", "brix-launch"},
                                           {"event.subcategory", "Boot Strap"},
                                           {"event.type", "click"},
                                           {"event.subtype", "binary"},
                                           {"lmi.browser", "Opera"}}));
  EXPECT_EQ(sent[1], (RavixWrapper::Params{{"event.subcategory", ""},
                                           {"event.type", "render"},
                                           {"event.subtype", "screen"},
                                           {"event.value", "yes"}}));
  RavixWrapper::setEventSink(nullptr);
  EXPECT_FALSE(RavixWrapper::getInstance()->sendEvent("x", "y", "z", "w", "v", {}));
  RavixWrapper::releaseInstance();
}

}  // namespace
