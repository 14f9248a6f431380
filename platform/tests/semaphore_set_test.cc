#include "platform/semaphore_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testsupport/scoped_temp_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A set of its own for each test, keyed by a fresh key file; removed at the end.
class SemaphoreSetTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string keyFile = folder_.Join("key");
    std::ofstream(keyFile).put('\n');
    key_ = SemaphoreKeyForPath(keyFile, 7);
    ASSERT_NE(key_, -1);
  }
  void TearDown() override { SemaphoreSet::Find(key_, 0).remove(); }

  testsupport::ScopedTempFolder folder_;
  key_t key_ = -1;
};

TEST_F(SemaphoreSetTest, AKeyComesOnlyFromAnExistingPath) {
  EXPECT_EQ(SemaphoreKeyForPath("", 7), -1);
  EXPECT_EQ(SemaphoreKeyForPath(folder_.Join("missing"), 7), -1);
  EXPECT_EQ(SemaphoreKeyForPath(folder_.Join("key"), 7), key_);
}

TEST_F(SemaphoreSetTest, OnlyTheFirstCreatorMakesTheSetAndOthersFindIt) {
  EXPECT_FALSE(SemaphoreSet::Find(key_, 2).valid());
  EXPECT_EQ(errno, ENOENT);
  const SemaphoreSet made = SemaphoreSet::CreateExclusive(key_, 2, 0600);
  ASSERT_TRUE(made.valid());
  EXPECT_FALSE(SemaphoreSet::CreateExclusive(key_, 2, 0600).valid());
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(SemaphoreSet::Find(key_, 2).id(), made.id());

  const std::optional<SemaphoreSetStatus> status = made.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->creator, geteuid());
  EXPECT_EQ(status->owner, geteuid());
  EXPECT_EQ(status->mode, 0600u);
  EXPECT_EQ(status->count, 2u);
  EXPECT_FALSE(status->initialised);

  ASSERT_TRUE(made.remove());
  EXPECT_FALSE(SemaphoreSet::Find(key_, 2).valid());
  EXPECT_FALSE(made.status());
}

TEST_F(SemaphoreSetTest, TheCreatorsValuesAndFirstOperationShowAsInitialised) {
  const SemaphoreSet set = SemaphoreSet::CreateExclusive(key_, 2, 0600);
  ASSERT_TRUE(set.valid());
  ASSERT_TRUE(set.setValues({0, 1}));
  EXPECT_EQ(set.value(0), 0);
  EXPECT_EQ(set.value(1), 1);
  EXPECT_FALSE(set.status()->initialised);
  ASSERT_TRUE(set.markInitialised());
  EXPECT_TRUE(set.status()->initialised);
  // The mark is net zero.
  EXPECT_EQ(set.value(0), 0);
  const std::vector<pid_t> changers = set.lastChangers();
  ASSERT_EQ(changers.size(), 2u);
  EXPECT_EQ(changers[0], getpid());
}

TEST_F(SemaphoreSetTest, AHeldSemaphoreRefusesANoWaitTakeAndAWaitEndsAtItsBoundOrAtTheRelease) {
  const SemaphoreSet set = SemaphoreSet::CreateExclusive(key_, 1, 0600);
  ASSERT_TRUE(set.valid());
  ASSERT_TRUE(set.setValues({1}));
  ASSERT_TRUE(set.operate(0, -1, kSemaphoreNoWait | kSemaphoreUndo));
  EXPECT_FALSE(set.operate(0, -1, kSemaphoreNoWait | kSemaphoreUndo));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(set.operateWithin(0, -1, kSemaphoreUndo, 20ms), SemaphoreSet::Outcome::kTimedOut);

  std::thread releaser([&set] {
    std::this_thread::sleep_for(20ms);
    set.operate(0, 1, kSemaphoreUndo);
  });
  EXPECT_EQ(set.operateWithin(0, -1, kSemaphoreUndo, 10min), SemaphoreSet::Outcome::kDone);
  releaser.join();
}

TEST_F(SemaphoreSetTest, AnInvalidSetFailsEveryOperation) {
  const SemaphoreSet none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.operate(0, 1, 0));
  EXPECT_EQ(none.operateWithin(0, 1, 0, 1ms), SemaphoreSet::Outcome::kFailed);
  EXPECT_EQ(none.value(0), -1);
  EXPECT_FALSE(none.remove());
  EXPECT_FALSE(none.status());
  EXPECT_TRUE(none.lastChangers().empty());
}

TEST_F(SemaphoreSetTest, AGivenSetHasItsNewOwnerAndMode) {
  const SemaphoreSet set = SemaphoreSet::CreateExclusive(key_, 1, 0600);
  ASSERT_TRUE(set.valid());
  ASSERT_TRUE(set.giveTo(geteuid(), getegid(), 0644));
  EXPECT_EQ(set.status()->mode, 0644u);
  EXPECT_EQ(set.status()->owner, geteuid());
}

}  // namespace
}  // namespace platform
