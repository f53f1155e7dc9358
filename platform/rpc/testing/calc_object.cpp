/*
 * Describes a test interface by hand-built type information and implements it with small methods
 * whose answers can be worked out beforehand. Calls through IDispatch go by that description to
 * the same methods a direct vtable call reaches, so the description, the method order in ICalc and
 * the implementations must agree. The live count and the kept table of rows are shared by the
 * whole process.
 */
#include "platform/rpc/testing/calc_object.h"

#include <algorithm>

#include "platform/automation/dispatch_invoke.h"
#include "platform/automation/ole_variant.h"
#include "platform/automation/testing/type_info_fake.h"
#include "platform/rpc/testing/test_objects.h"

namespace rpc::testing {

namespace {

// Raised by the constructor and lowered by the destructor, so a value that stays up shows an
// object somebody still holds.
int g_live = 0;

struct CalcLibrary {
  ComPtr<fake::TypeLib> lib;
  ComPtr<fake::TypeInfo> calc;

  CalcLibrary() {
    lib = fake::TypeLib::Make("CalcLib", LIBID_CalcLib);
    auto dispatch = fake::TypeInfo::Make(TKIND_INTERFACE, IID_IDispatch, "IDispatch");
    // IUnknown's 3 methods and IDispatch's 4 fill slots 0 to 6, so ICalc's own methods start at
    // slot 7.
    dispatch->SetVtableSlots(7);
    calc = fake::TypeInfo::Make(TKIND_INTERFACE, ICalc::iid, "ICalc", "Calculator",
                                TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    calc->SetBase(dispatch, 7);
    // GetSelf returns an ICalc, so the description needs a handle that refers to itself; it must
    // be made before that method is added.
    HREFTYPE self = calc->AddUserType(calc);
    using fake::In;
    using fake::Ptr;
    using fake::Retval;
    using fake::T;
    fake::Param inOutText{"text", Ptr(VT_BSTR), PARAMFLAG_FIN | PARAMFLAG_FOUT};
    fake::Param inOutValue{"value", Ptr(VT_R8), PARAMFLAG_FIN | PARAMFLAG_FOUT};
    fake::Param outNotOn{"notOn", Ptr(VT_BOOL), PARAMFLAG_FOUT};
    // The third value is the vtable slot. Slots 7 to 15 follow the order of the virtual methods in
    // ICalc, so moving a method there means renumbering it here.
    calc->AddFunc({"Add", 1, 7, {In("a", T(VT_I4)), In("b", T(VT_I4)), Retval("sum", Ptr(VT_I4))}});
    calc->AddFunc({"Describe", 2, 8, {In("name", T(VT_BSTR)), In("fields", T(VT_VARIANT)), Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"Swap", 3, 9, {inOutText, inOutValue}});
    calc->AddFunc({"Fail", 4, 10, {In("description", T(VT_BSTR))}});
    calc->AddFunc({"Sum", 5, 11, {In("values", fake::Type{{VT_SAFEARRAY, VT_I4}}), Retval("total", Ptr(VT_I4))}});
    calc->AddFunc({"Callback", 6, 12, {In("sink", T(VT_DISPATCH)), In("arg", T(VT_VARIANT)), Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"GetSelf", 7, 13, {Retval("self", fake::PtrPtrToUserDefined(self))}});
    calc->AddFunc({"Mixed", 8, 14,
                   {In("on", T(VT_BOOL)), In("x", T(VT_R8)), In("s", T(VT_I2)), outNotOn, Retval("product", Ptr(VT_R8))}});
    calc->AddFunc({"Rows", 9, 15, {In("count", T(VT_I4)), Retval("rows", Ptr(VT_VARIANT))}});
    lib->Add(calc);
  }
};

CalcLibrary& Library() {
  // Made once and kept: marshalers made from it live as long as the process.
  static CalcLibrary* library = new CalcLibrary();
  return *library;
}

}  // namespace

ITypeLib* CalcTypeLib() { return Library().lib.get(); }
ITypeInfo* CalcTypeInfo() { return Library().calc.get(); }

CalcObject::CalcObject() { ++g_live; }
CalcObject::~CalcObject() { --g_live; }
int CalcObject::LiveCount() { return g_live; }
ComPtr<ICalc> CalcObject::Create() { return ComPtr<ICalc>::Attach(new CalcObject()); }

HRESULT CalcObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return CalcTypeInfo()->GetIDsOfNames(names, count, ids);
}

// The slots in the description count from ICalc's vtable, so the pointer passed on must be the
// ICalc one; the object implements ISupportErrorInfo too.
HRESULT CalcObject::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, UINT* argErr) {
  return InvokeFromTypeInfo(CalcTypeInfo(), static_cast<ICalc*>(this), member, flags, params, result, excepInfo,
                            argErr);
}

HRESULT CalcObject::Add(int32_t a, int32_t b, int32_t* sum) {
  *sum = a + b;
  return S_OK;
}

HRESULT CalcObject::Describe(BSTR name, VARIANT fields, VARIANT* result) {
  // The bounds are 0 and 1, both included, which makes two elements. Detach then hands the array
  // to the caller, who must clear it.
  OleVariant pair = OleVariant::CreateArray(0, 1, VT_VARIANT);
  pair.PutElement(0, OleVariant(BstrView(name)));
  pair.PutElement(1, OleVariant(fields));
  *result = pair.Detach();
  return S_OK;
}

HRESULT CalcObject::Swap(BSTR* text, double* value) {
  // Copies the text before the old string is freed. "abc" and 2.5 come back as "cba" and -2.5.
  std::u16string s(BstrView(*text));
  std::reverse(s.begin(), s.end());
  // An [in, out] string is the method's to replace: the old one is freed here and the caller frees
  // the new one.
  SysFreeString(*text);
  *text = AllocBstr(s);
  *value = -*value;
  return S_OK;
}

HRESULT CalcObject::Fail(BSTR description) {
  ErrorInfoFields fields;
  fields.iid = ICalc::iid;
  fields.source = "Calc.Source";
  fields.description = BstrToAnsi(description);
  // The error information is set before the failure is returned, and InterfaceSupportsErrorInfo
  // answers S_OK for ICalc, so a caller knows it may ask for it.
  SetErrorInfoFields(fields);
  return E_UNEXPECTED;
}

HRESULT CalcObject::Sum(SAFEARRAY* values, int32_t* total) {
  *total = 0;
  if (!values) return E_INVALIDARG;
  ULONG n = SafeArrayElementCount(values);
  // Reads the data as 32-bit integers without looking at the element type, so the array must hold
  // VT_I4. An empty array gives 0.
  for (ULONG i = 0; i < n; ++i) *total += static_cast<int32_t*>(values->pvData)[i];
  return S_OK;
}

HRESULT CalcObject::Callback(IDispatch* sink, VARIANT arg, VARIANT* result) {
  if (!sink) return E_POINTER;
  // One positional argument and no named ones. The variant is only lent to the sink for the call.
  DISPPARAMS p{&arg, nullptr, 1, 0};
  return sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
}

HRESULT CalcObject::GetSelf(ICalc** self) {
  *self = this;
  // The caller receives a reference of its own and must release it.
  AddRef();
  return S_OK;
}

// Any nonzero `on` counts as true. VARIANT_TRUE, 1.5 and 4 give VARIANT_FALSE and 6.
HRESULT CalcObject::Mixed(VARIANT_BOOL on, double x, int16_t s, VARIANT_BOOL* notOn, double* product) {
  *notOn = on ? VARIANT_FALSE : VARIANT_TRUE;
  *product = x * s;
  return S_OK;
}

HRESULT CalcObject::Rows(int32_t count, VARIANT* rows) {
  // The rows are made once per count, so a transfer measures the channel, not their making.
  static int32_t cachedCount = -1;
  static OleVariant* cached = nullptr;
  // Only the latest count is kept: asking for 10, 20 and 10 again makes the rows three times.
  if (count != cachedCount) {
    delete cached;
    cached = new OleVariant(MakeRows(count));
    cachedCount = count;
  }
  // VariantCopy clears its destination first, so the caller's uninitialized variant must be made
  // VT_EMPTY before it.
  VariantInit(rows);
  // The caller gets a copy it can clear, and the kept rows stay intact for the next call.
  return VariantCopy(rows, &cached->Raw());
}

HRESULT CalcObject::InterfaceSupportsErrorInfo(REFIID riid) { return riid == ICalc::iid ? S_OK : S_FALSE; }

}  // namespace rpc::testing
