/*
 * Checks when ComPtr adds, moves and releases references, using a counted double whose public
 * count and external live counter show each effect.
 */
#include "platform/com/com_ptr.h"

#include <gtest/gtest.h>

namespace {

struct ITestA : IUnknown {
  static constexpr IID iid = {0x11111111, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  virtual int Value() = 0;

 protected:
  ~ITestA() = default;
};
struct ITestB : IUnknown {
  static constexpr IID iid = {0x22222222, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

 protected:
  ~ITestB() = default;
};

class Counted final : public ITestA {
 public:
  explicit Counted(int* live) : live_(live) { ++*live_; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == ITestA::iid) {
      *ppv = static_cast<ITestA*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override {
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  int Value() override { return 42; }
  ULONG refs = 1;

 private:
  ~Counted() { --*live_; }
  int* live_;
};

TEST(ComPtr, CopiesAddReferencesAndDestructionReleasesThem) {
  int live = 0;
  {
    auto p = ComPtr<ITestA>::Attach(new Counted(&live));
    auto* raw = static_cast<Counted*>(p.get());
    EXPECT_EQ(raw->refs, 1u);
    {
      ComPtr<ITestA> copy = p;
      EXPECT_EQ(raw->refs, 2u);
      ComPtr<ITestA> moved = std::move(copy);
      EXPECT_EQ(raw->refs, 2u);
      EXPECT_FALSE(copy);
      // The new reference is taken before the old one is released, so the count goes 2, 3, 2.
      moved = p;  // same object: no net change
      EXPECT_EQ(raw->refs, 2u);
    }
    EXPECT_EQ(raw->refs, 1u);
    EXPECT_EQ(p->Value(), 42);
    ComPtr<IUnknown> unk = p.As<IUnknown>();
    EXPECT_EQ(raw->refs, 2u);
    EXPECT_FALSE(p.As<ITestB>());
    ComPtr<ITestB> b;
    EXPECT_EQ(p.As(&b), E_NOINTERFACE);
    // Detach leaves the count at 2 and passes one reference to the raw pointer. The manual Release
    // brings it to 1, and unk alone keeps the object alive until the scope ends.
    ITestA* detached = p.Detach();
    EXPECT_FALSE(p);
    detached->Release();
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

TEST(ComPtr, PutReleasesTheOldReferenceFirst) {
  int live = 0;
  auto p = ComPtr<ITestA>::Attach(new Counted(&live));
  ITestA** slot = p.put();
  EXPECT_EQ(live, 0);
  EXPECT_EQ(*slot, nullptr);
  *slot = new Counted(&live);
  // The raw store through slot added no reference, so p owns the one the new object was made with,
  // and this release deletes it.
  p = nullptr;
  EXPECT_EQ(live, 0);
}

}  // namespace
