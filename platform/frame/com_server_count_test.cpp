/*
 * Checks the count and its hook: each test records the counts the hook receives and must leave the
 * process-wide count at zero for the next one.
 */
#include "platform/frame/com_server_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<LONG> g_seen;
void Record(LONG count) { g_seen.push_back(count); }

class ComServerCountTest : public ::testing::Test {
 protected:
  ComServerCountTest() {
    g_seen.clear();
    previous_ = SetComServerCountHook(&Record);
  }
  ~ComServerCountTest() override {
    // Puts back the hook that was there before, even when the test removed the recording one.
    SetComServerCountHook(previous_);
    EXPECT_EQ(ComServerObjectCount(), 0);
  }
  ComServerCountHook previous_;
};

TEST_F(ComServerCountTest, HookSeesEveryChangeWithTheNewCount) {
  ASSERT_EQ(ComServerObjectCount(), 0);
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Created), 1);
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Created), 2);
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Destroyed), 1);
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Destroyed), 0);
  // Two creations and two removals give 1, 2, 1, 0: the values after each change.
  EXPECT_EQ(g_seen, (std::vector<LONG>{1, 2, 1, 0}));
}

TEST_F(ComServerCountTest, UnbalancedRemovalDoesNotGoBelowZero) {
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Destroyed), 0);
  EXPECT_EQ(ComServerObjectCount(), 0);
  EXPECT_TRUE(g_seen.empty());
  // Had the refused removal left -1, this creation would return 0 instead of 1.
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Created), 1);
  EXPECT_EQ(CountComServerObject(TObjectCountChange::Destroyed), 0);
}

TEST_F(ComServerCountTest, RemovedHookIsNotCalled) {
  SetComServerCountHook(nullptr);
  CountComServerObject(TObjectCountChange::Created);
  CountComServerObject(TObjectCountChange::Destroyed);
  EXPECT_TRUE(g_seen.empty());
}

}  // namespace
