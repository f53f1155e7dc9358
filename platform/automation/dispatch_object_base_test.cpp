/*
 * Checks the IDispatch defaults of DispatchObjectBase through a small object that adds its own
 * Invoke. Sink feeds the base through two overrides: TypeInfo decides what the type information
 * calls answer, and QueryOther adds one more IID. The tests compare reference counts before and
 * after, so a reference that is not given back fails them.
 */
#include "platform/automation/dispatch_object_base.h"

#include <gtest/gtest.h>

#include "platform/automation/testing/type_info_fake.h"
#include "platform/com/com_ptr.h"

namespace {

constexpr IID kEventsIid = {0x3B000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// A dispatch object with or without type information; Invoke is its own.
class Sink final : public DispatchObjectBase<IDispatch> {
 public:
  explicit Sink(ITypeInfo* info) : info_(info) {}
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }

 private:
  // Lends the pointer without adding a reference, as the base expects; GetTypeInfo adds the
  // caller's.
  ITypeInfo* TypeInfo() override { return info_.get(); }
  void* QueryOther(REFIID riid) override {
    // Handles its own IID first and leaves the rest to the base. Without that fallback IDispatch
    // would no longer be answered.
    return riid == kEventsIid ? static_cast<IDispatch*>(this) : DispatchObjectBase<IDispatch>::QueryOther(riid);
  }
  ComPtr<ITypeInfo> info_;
};

TEST(DispatchObjectBase, GetTypeInfoGivesIndexZeroOnlyAndWithoutTypeInformationIsNotImplemented) {
  ComPtr<fake::TypeInfo> info = fake::TypeInfo::Make(TKIND_DISPATCH, kEventsIid, "IEvents");
  struct Row {
    const char* name;
    bool hasInfo;
    UINT index;
    bool nullOut;
    HRESULT hr;
  };
  // The last row has two problems, and the missing type information wins: it is tested before the
  // null pointer.
  for (const Row& row : {Row{"WithInfoIndexZero", true, 0, false, S_OK},
                         Row{"WithInfoIndexOne", true, 1, false, DISP_E_BADINDEX},
                         Row{"WithInfoFarIndex", true, 1000, false, DISP_E_BADINDEX},
                         Row{"WithInfoNullOut", true, 0, true, E_POINTER},
                         Row{"WithoutInfoIndexZero", false, 0, false, E_NOTIMPL},
                         Row{"WithoutInfoIndexOne", false, 1, false, E_NOTIMPL},
                         Row{"WithoutInfoNullOut", false, 0, true, E_NOTIMPL}}) {
    SCOPED_TRACE(row.name);
    const ULONG before = info->RefCount();
    {
      ComPtr<Sink> sink = ComPtr<Sink>::Attach(new Sink(row.hasInfo ? info.get() : nullptr));
      UINT count = 7;
      EXPECT_EQ(sink->GetTypeInfoCount(&count), S_OK);
      EXPECT_EQ(count, row.hasInfo ? 1u : 0u);
      // Starts as a non-null dummy, so the null check below proves that a failing call wrote the
      // pointer.
      ITypeInfo* out = reinterpret_cast<ITypeInfo*>(1);
      EXPECT_EQ(sink->GetTypeInfo(row.index, 0, row.nullOut ? nullptr : &out), row.hr);
      if (!row.nullOut) {
        EXPECT_EQ(out, row.hr == S_OK ? static_cast<ITypeInfo*>(info.get()) : nullptr);
        if (out) out->Release();
      }
    }
    // Read after the inner scope has destroyed the sink, so the sink's own reference is already
    // gone.
    EXPECT_EQ(info->RefCount(), before) << "a reference to the type information was left behind";
  }
}

TEST(DispatchObjectBase, AnswersIDispatchAndNamesAreNotResolvedByDefault) {
  ComPtr<Sink> sink = ComPtr<Sink>::Attach(new Sink(nullptr));
  for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &kEventsIid}) {
    ComPtr<IDispatch> answer;
    EXPECT_EQ(sink->QueryInterface(*iid, answer.put_void()), S_OK);
    EXPECT_EQ(answer.get(), static_cast<IDispatch*>(sink.get()));
  }
  EXPECT_EQ(sink->GetTypeInfoCount(nullptr), E_POINTER);
  DISPID id = 0;
  LPOLESTR name = nullptr;
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), E_NOTIMPL);
  EXPECT_EQ(sink->RefCount(), 1u);
}

}  // namespace
