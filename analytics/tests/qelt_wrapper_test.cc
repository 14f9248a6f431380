// The event-tracking sender's service events and its replaceable sink.
#include "analytics/qelt_wrapper.h"

#include <gtest/gtest.h>

namespace {

TEST(QELTWrapperTest, ServiceEventsCarryTheirTypeInTheCallersMap) {
  std::vector<std::pair<std::string, QELTWrapper::Params>> sent;
  QELTWrapper::setEventSink([&sent](const std::string& code, const QELTWrapper::Params& params) {
    sent.emplace_back(code, params);
  });
  QELTWrapper::Params params{{"eventType", "old"}, {"extra", "1"}};
  QELTWrapper::getInstance()->sendServiceEventWithParams("brix-survey", params);
  EXPECT_EQ(params.at("eventType"), "brix-survey");  // the caller sees the change
  QELTWrapper::getInstance()->sendServiceEvent("brix-launch");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "MLMC_SERVICE");
  EXPECT_EQ(sent[0].second, (QELTWrapper::Params{{"eventType", "brix-survey"}, {"extra", "1"}}));
  EXPECT_EQ(sent[1].second, (QELTWrapper::Params{{"eventType", "brix-launch"}}));

  QELTWrapper::setEventSink(nullptr);
  QELTWrapper::releaseInstance();
  QELTWrapper::getInstance()->sendServiceEvent("dropped");
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
