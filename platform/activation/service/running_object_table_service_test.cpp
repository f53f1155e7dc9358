// The service's running object table.
#include "platform/activation/service/running_object_table_service.h"

#include <gtest/gtest.h>

namespace activation::service {
namespace {

const CLSID kA = GuidLiteral("{22222222-0000-0000-0000-000000000001}");
const CLSID kB = GuidLiteral("{22222222-0000-0000-0000-000000000002}");

TEST(RunningTableTest, ALookupGivesTheEarliestEntryOfTheClass) {
  RunningTable t;
  // The kB entry sits at the front, so the lookup has to compare classes instead of taking the
  // first entry.
  t.Add(1, kB, 1);
  uint32_t first = t.Add(2, kA, 9);
  t.Add(3, kA, 4);
  std::optional<RunningEntry> e = t.Find(kA, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, first);
  EXPECT_EQ(e->session, 2u);
  EXPECT_EQ(e->cookie, 9u);
  EXPECT_FALSE(t.Find(GuidLiteral("{22222222-0000-0000-0000-000000000003}"), {}));
}

TEST(RunningTableTest, ExcludedEntriesAreSkipped) {
  RunningTable t;
  uint32_t stale = t.Add(1, kA, 1);
  // The same cookie in another session replaces nothing: both entries stay, and the exclusion has
  // to go by id.
  uint32_t live = t.Add(2, kA, 1);
  EXPECT_EQ(t.Find(kA, {static_cast<int32_t>(stale)})->id, live);
  EXPECT_FALSE(t.Find(kA, {static_cast<int32_t>(stale), static_cast<int32_t>(live)}));
}

TEST(RunningTableTest, EntriesGoWithTheirRevocationOrTheirSession) {
  RunningTable t;
  t.Add(1, kA, 1);
  t.Add(1, kA, 2);
  t.Add(2, kA, 1);
  EXPECT_FALSE(t.Remove(1, 3));
  EXPECT_TRUE(t.Remove(1, 1));
  // Session 1's cookie 2 was added before session 2's entry, so it is now the earliest. Session
  // 2's cookie 1 has to survive the Remove above, which the last checks rely on.
  EXPECT_EQ(t.Find(kA, {})->cookie, 2u);
  t.RemoveSession(1);
  EXPECT_FALSE(t.HasSession(1));
  EXPECT_EQ(t.Find(kA, {})->session, 2u);
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace activation::service
