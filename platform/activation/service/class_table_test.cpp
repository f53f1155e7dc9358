// The service's table of class objects: which registration an activation gets.
#include "platform/activation/service/class_table.h"

#include <gtest/gtest.h>

namespace activation::service {
namespace {

const CLSID kA = GuidLiteral("{11111111-0000-0000-0000-000000000001}");
const CLSID kB = GuidLiteral("{11111111-0000-0000-0000-000000000002}");

TEST(ClassTableTest, AnActivationGetsTheEarliestOfferedRegistrationOfItsClass) {
  ClassTable t;
  // Another class comes first in the table, so Take has to match the class and not just return the
  // front entry.
  uint32_t b = t.Add(1, kB, 7, false, false);
  uint32_t first = t.Add(1, kA, 8, false, false);
  uint32_t second = t.Add(2, kA, 3, false, false);
  EXPECT_NE(first, second);
  EXPECT_NE(first, b);
  std::optional<ClassRegistration> r = t.Take(kA, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, first);
  EXPECT_EQ(r->session, 1u);
  EXPECT_EQ(r->cookie, 8u);
  // Without singleUse, Take leaves the entry unmarked, so it still stands before the second one.
  EXPECT_EQ(t.Take(kA, {})->id, first) << "a multiple-use registration serves again";
}

TEST(ClassTableTest, SuspendedRegistrationsAreSkippedUntilResumed) {
  ClassTable t;
  uint32_t suspended = t.Add(1, kA, 1, false, true);
  EXPECT_FALSE(t.Take(kA, {}));
  EXPECT_FALSE(t.Offers(kA));
  uint32_t other = t.Add(2, kA, 1, false, false);
  // The suspended entry is earlier in the order but is passed over.
  EXPECT_EQ(t.Take(kA, {})->id, other);
  t.SetSuspended(1, false);
  // Resuming only flips the flag; the entry kept its place in front of the other, so it wins
  // again.
  EXPECT_EQ(t.Take(kA, {})->id, suspended);
  t.SetSuspended(1, true);
  t.SetSuspended(2, true);
  EXPECT_FALSE(t.Offers(kA));
}

TEST(ClassTableTest, ASingleUseRegistrationServesOneActivation) {
  ClassTable t;
  uint32_t once = t.Add(1, kA, 1, true, false);
  EXPECT_EQ(t.Take(kA, {})->id, once);
  EXPECT_FALSE(t.Take(kA, {})) << "handed out already";
  EXPECT_FALSE(t.Offers(kA));
}

TEST(ClassTableTest, ExcludedRegistrationsAreNotTaken) {
  ClassTable t;
  uint32_t dying = t.Add(1, kA, 1, false, false);
  uint32_t fresh = t.Add(2, kA, 1, false, false);
  // Both entries are offered and the excluded one is earlier, so only the exclusion can lead to
  // the second.
  EXPECT_EQ(t.Take(kA, {static_cast<int32_t>(dying)})->id, fresh);
  EXPECT_FALSE(t.Take(kA, {static_cast<int32_t>(dying), static_cast<int32_t>(fresh)}));
  EXPECT_TRUE(t.Offers(kA)) << "exclusion is per request";
}

TEST(ClassTableTest, RegisteringACookieAgainReplacesItsRegistration) {
  ClassTable t;
  // The old entry is suspended and the new one is not, so the Take below succeeds only if the new
  // flags count.
  uint32_t old = t.Add(1, kA, 5, false, true);
  uint32_t again = t.Add(1, kA, 5, false, false);
  EXPECT_NE(old, again);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.Take(kA, {})->id, again);
}

TEST(ClassTableTest, RemovalsTakeOnlyWhatTheyName) {
  ClassTable t;
  t.Add(1, kA, 5, false, false);
  t.Add(1, kB, 6, false, false);
  // Sessions 1 and 2 both use cookie 5, which shows that a cookie means something only together
  // with its session.
  t.Add(2, kA, 5, false, false);
  EXPECT_FALSE(t.Remove(3, 5)) << "another session's cookie";
  EXPECT_TRUE(t.Remove(1, 5));
  EXPECT_FALSE(t.Remove(1, 5));
  // Session 1's entry of this class was the earlier one; with it gone, session 2's is next.
  EXPECT_EQ(t.Take(kA, {})->session, 2u);
  EXPECT_EQ(t.ClassesOf(1), std::vector<CLSID>{kB});
  t.RemoveSession(1);
  EXPECT_FALSE(t.HasSession(1));
  EXPECT_FALSE(t.Offers(kB));
  EXPECT_TRUE(t.HasSession(2));
}

}  // namespace
}  // namespace activation::service
