/*
 * Exercises the reference count and the QueryInterface table through one double with two
 * interfaces, built over both the apartment and the shared base. Each test lends the double a
 * local counter, raised by its constructor and lowered by its destructor, so deletion can be
 * checked without touching the freed object.
 */
#include "platform/com/com_object_base.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/com_ptr.h"

namespace {

struct IFirst : IUnknown {
  static constexpr IID iid = {0x3A000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  virtual int First() = 0;

 protected:
  ~IFirst() = default;
};
struct ISecond : IUnknown {
  static constexpr IID iid = {0x3A000002, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
  virtual int Second() = 0;

 protected:
  ~ISecond() = default;
};
// Answered only at run time, through QueryOther.
constexpr IID kLateIid = {0x3A000003, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};
constexpr IID kUnknownIid = {0x3A000004, 0, 0, {0, 0, 0, 0, 0, 0, 0, 4}};

// Base picks the counting policy. The private destructor rules out stack objects and outside
// deletes, so an instance ends only through Release in the base, which reaches this destructor
// virtually.
template <class Base>
class TwoFaced final : public Base {
 public:
  explicit TwoFaced(int* live) : live_(live) { ++*live_; }
  int First() override { return 1; }
  int Second() override { return 2; }

 private:
  ~TwoFaced() override { --*live_; }
  // Adds no reference here: QueryInterface adds it once Find has returned a non-null pointer.
  void* QueryOther(REFIID riid) override { return riid == kLateIid ? static_cast<ISecond*>(this) : nullptr; }
  int* live_;
};

using Apartment = TwoFaced<ComObjectBase<IFirst, ISecond>>;
using Shared = TwoFaced<SharedComObjectBase<IFirst, ISecond>>;

TEST(ComObjectBase, MadeWithOneReferenceCountsAndIsDeletedByTheReleaseThatReachesZero) {
  int live = 0;
  auto* object = new Apartment(&live);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(object->RefCount(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->AddRef(), 3u);
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(live, 0);
}

TEST(ComObjectBase, TheTableAnswersEachListedInterfaceTheRunTimeOnesAndNothingElse) {
  int live = 0;
  auto* object = new Apartment(&live);
  // Each interface is a separate base subobject with its own address, and the rows below compare
  // against these exact pointers.
  IFirst* first = object;
  ISecond* second = object;
  struct Row {
    const char* name;
    const IID& iid;
    HRESULT hr;
    void* pointer;
  };
  // IUnknown is reached through first because the object contains two IUnknown bases, which makes
  // a direct cast ambiguous.
  for (const Row& row : {Row{"IUnknown", IID_IUnknown, S_OK, static_cast<IUnknown*>(first)},
                         Row{"First", IFirst::iid, S_OK, first},
                         Row{"Second", ISecond::iid, S_OK, second},
                         Row{"Late", kLateIid, S_OK, second},
                         Row{"Unknown", kUnknownIid, E_NOINTERFACE, nullptr}}) {
    SCOPED_TRACE(row.name);
    // Starting from a non-null value proves that a refusal writes null instead of leaving the slot
    // alone.
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(row.iid, &answer), row.hr);
    EXPECT_EQ(answer, row.pointer);
    EXPECT_EQ(object->RefCount(), row.pointer ? 2u : 1u) << "an answer adds one reference, a refusal none";
    // Returns the answer's reference so that the next row starts again from a count of 1.
    if (row.pointer) object->Release();
  }
  EXPECT_EQ(object->QueryInterface(IFirst::iid, nullptr), E_POINTER);
  object->Release();
  EXPECT_EQ(live, 0);
}

TEST(ComObjectBase, EveryInterfaceAnswersTheSameIUnknown) {
  int live = 0;
  {
    // Attach adopts the maker's reference; the ComPtr constructor would add a second one, and live
    // would still be 1 at the end.
    ComPtr<IFirst> first = ComPtr<IFirst>::Attach(new Apartment(&live));
    ComPtr<ISecond> second;
    ASSERT_EQ(first->QueryInterface(ISecond::iid, second.put_void()), S_OK);
    ComPtr<IUnknown> viaFirst, viaSecond;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, viaFirst.put_void()), S_OK);
    ASSERT_EQ(second->QueryInterface(IID_IUnknown, viaSecond.put_void()), S_OK);
    EXPECT_EQ(viaFirst.get(), viaSecond.get());
    EXPECT_NE(static_cast<void*>(first.get()), static_cast<void*>(second.get()));
    EXPECT_EQ(second->Second(), 2);
  }
  EXPECT_EQ(live, 0);
}

TEST(ComObjectBase, ASharedCountIsExactWhenThreadsCountAtOnce) {
  int live = 0;
  auto* object = new Shared(&live);
  std::vector<std::thread> threads;
  // The maker's reference is held throughout, so the count moves between 1 and 5 and no thread's
  // Release can delete the object.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([object] {
      for (int i = 0; i < 10000; ++i) {
        object->AddRef();
        object->Release();
      }
    });
  // Joining first makes the count final and ensures that no thread still uses the object when the
  // last Release deletes it.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(object->RefCount(), 1u);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(live, 0);
}

}  // namespace
