// The process's own tables: what it offers, and when it refuses.
#include <gtest/gtest.h>

#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/testing/activation_test_objects.h"

namespace activation::client {
namespace {

using testing::CountedFactory;

const CLSID kClass = GuidLiteral("{33333333-0000-0000-0000-000000000001}");

// Gives each test a table of its own instead of the process-wide instance, so cookies, server
// count and stopping state do not leak between tests.
class LocalClassObjectsTest : public ::testing::Test {
 protected:
  // The table must be emptied here: members are destroyed in reverse order, so the factory goes
  // before the table, and an entry left behind would release a destroyed object.
  void TearDown() override {
    table.ResetForTesting();
    EXPECT_EQ(factory.refs, 1u) << "the table kept a reference";
  }
  LocalClassObjects table;
  CountedFactory factory;
};

TEST_F(LocalClassObjectsTest, ARegistrationHoldsItsClassObjectUntilRemoved) {
  DWORD cookie = table.Add(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  EXPECT_NE(cookie, 0u);
  // One reference is the fixture's own and one is the table's. Remove passes the table's reference
  // on to the caller, so the count falls back to 1 only when removed is cleared.
  EXPECT_EQ(factory.refs, 2u);
  ComPtr<IUnknown> removed = table.Remove(cookie);
  EXPECT_EQ(removed.get(), static_cast<IUnknown*>(&factory));
  removed = nullptr;
  EXPECT_EQ(factory.refs, 1u);
  EXPECT_FALSE(table.Remove(cookie)) << "a cookie is removed once";
}

// One case for TakeForActivation: how the class object is registered, what happens to it first,
// and the code the next activation must get.
struct RefusalRow {
  const char* name;
  DWORD context;
  DWORD flags;
  int takesBefore;  // successful activations before the one that is looked at
  bool stopping;
  HRESULT expected;
};

class RefusalTest : public LocalClassObjectsTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RefusalTest, AnActivationRoutedHereIsServedOnlyWhileTheRegistrationIsOffered) {
  const RefusalRow& row = GetParam();
  DWORD cookie = table.Add(kClass, &factory, row.context, row.flags);
  // These activations must succeed, so that a refusal afterwards comes from the earlier use or
  // from stopping. For single_use_second, the one pass here uses the registration up and the
  // activation below is refused.
  for (int i = 0; i < row.takesBefore; ++i) ASSERT_TRUE(table.TakeForActivation(cookie).ok()) << row.name;
  if (row.stopping) {
    // The count has to rise to 1 first, because a release at 0 does not stop the process.
    table.AddRefServerProcess();
    bool zero = false;
    EXPECT_EQ(table.ReleaseServerProcess(&zero), 0u);
    EXPECT_TRUE(zero);
  }
  Result<ComPtr<IUnknown>> taken = table.TakeForActivation(cookie);
  EXPECT_EQ(taken.code(), row.expected) << row.name << ": " << HResultHex(taken.code()) << " "
                                        << (taken.ok() ? "" : taken.error().message);
}

// Each refusing row breaks one condition: already used, suspended, context without
// CLSCTX_LOCAL_SERVER, or process stopping. The multiple_use row takes three times before the
// checked activation, showing that repeated use does not wear it out.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusalTest,
    ::testing::Values(
        RefusalRow{"multiple_use", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, 3, false, S_OK},
        RefusalRow{"single_use_first", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, 0, false, S_OK},
        RefusalRow{"single_use_second", CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, 1, false, CO_E_SERVER_STOPPING},
        RefusalRow{"suspended", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, 0, false, CO_E_SERVER_STOPPING},
        RefusalRow{"in_process_only", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, 0, false, CO_E_SERVER_STOPPING},
        RefusalRow{"process_stopping", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, 1, true, CO_E_SERVER_STOPPING}),
    [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// An unknown cookie gives the same code as a suspended or stopping one, which is what makes the
// activating client ask the service again.
TEST_F(LocalClassObjectsTest, ARevokedCookieIsRefused) {
  DWORD cookie = table.Add(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  table.Remove(cookie);
  EXPECT_EQ(table.TakeForActivation(cookie).code(), CO_E_SERVER_STOPPING);
  EXPECT_FALSE(table.Serves(cookie));
}

// Walks the count through 0, 1, 2, 1, 0. Only the last step sets the stopping state; the release
// at the start finds the count already at 0 and must leave the process serving.
TEST_F(LocalClassObjectsTest, TheServerCountReachingZeroStopsTheProcessUntilResumed) {
  DWORD cookie = table.Add(kClass, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  bool zero = false;
  EXPECT_EQ(table.ReleaseServerProcess(&zero), 0u) << "a release at 0 stays at 0";
  EXPECT_FALSE(zero);
  EXPECT_FALSE(table.stopping());
  EXPECT_EQ(table.AddRefServerProcess(), 1u);
  EXPECT_EQ(table.AddRefServerProcess(), 2u);
  EXPECT_EQ(table.ReleaseServerProcess(&zero), 1u);
  EXPECT_FALSE(zero);
  EXPECT_TRUE(table.Serves(cookie));
  EXPECT_EQ(table.ReleaseServerProcess(&zero), 0u);
  EXPECT_TRUE(zero);
  EXPECT_TRUE(table.stopping());
  EXPECT_FALSE(table.Serves(cookie)) << "a class object handed out earlier stops creating objects";
  // Stopping is also written into each entry, so Resume has to clear both the process's state and
  // the entries' suspension before the activation below can succeed.
  EXPECT_TRUE(table.Snapshot().front().suspended);
  table.Resume();
  EXPECT_FALSE(table.stopping());
  EXPECT_TRUE(table.TakeForActivation(cookie).ok());
}

// The two registrations differ in object and context, and both contexts qualify for an in-process
// lookup, so only their order decides which is found.
TEST_F(LocalClassObjectsTest, InProcessActivationsFindTheEarliestRegistrationOfTheClass) {
  CountedFactory second;
  EXPECT_FALSE(table.FindInProcess(kClass));
  table.Add(kClass, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE);
  table.Add(kClass, &second, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  EXPECT_EQ(table.FindInProcess(kClass).get(), static_cast<IUnknown*>(&factory));
  // The second factory is a local that is destroyed before TearDown runs, so the table has to let
  // go of it here.
  table.ResetForTesting();
  EXPECT_EQ(second.refs, 1u);
}

// The same object is entered twice, so its reference count shows what each kind of entry holds: 1
// after the weak one, 2 after the strong one.
TEST(LocalRunningObjectsTest, AWeakEntryHoldsNothingAndAStrongOneHoldsOneReference) {
  LocalRunningObjects table;
  CountedFactory object;  // any IUnknown with a count
  DWORD weak = table.Add(&object, kClass, false);
  EXPECT_EQ(object.refs, 1u);
  DWORD strong = table.Add(&object, kClass, true);
  EXPECT_EQ(object.refs, 2u);
  EXPECT_NE(weak, strong);
  {
    // The inner scope ends the lookup's own reference, bringing the count from 3 back to 2.
    ComPtr<IUnknown> found = table.FindEarliest(kClass);
    EXPECT_EQ(found.get(), static_cast<IUnknown*>(&object));
    EXPECT_EQ(object.refs, 3u) << "a lookup hands out a reference of its own";
  }
  EXPECT_TRUE(table.Get(weak));
  std::optional<LocalRunningObject> removed = table.Remove(strong);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->strong);
  // The strong entry's reference comes out with the removed entry, so the caller must release it;
  // this brings the count from 2 to 1.
  removed->object->Release();
  EXPECT_FALSE(table.Remove(strong));
  EXPECT_FALSE(table.Get(strong));
  table.Remove(weak);
  EXPECT_FALSE(table.FindEarliest(kClass));
  EXPECT_EQ(object.refs, 1u);
}

}  // namespace
}  // namespace activation::client
