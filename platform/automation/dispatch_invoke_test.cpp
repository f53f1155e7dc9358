/*
 * Exercises InvokeFromTypeInfo by letting it call a real C++ object through hand-made type
 * descriptions. CalcTypes describes the vtable of ICalc, Calc implements it and records what it
 * received, and Args turns arguments written in declaration order into DISPPARAMS. The fixture's
 * Call joins the three and keeps the result, exception information and argument index for the
 * checks. The slot numbers in CalcTypes must agree with the method order in the interfaces,
 * because the call goes through the slot and nothing in C++ checks the match. Error information is
 * shared per thread, so tests that may leave some clear it or take it back.
 */
#include "platform/automation/dispatch_invoke.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/automation/error_info.h"
#include "platform/automation/locale.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/testing/type_info_fake.h"

namespace {

constexpr IID IID_IPinger = {0x7A3E0001, 0x1D2C, 0x4B5A, {0x9E, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x01}};
constexpr IID IID_ICalc = {0x7A3E0002, 0x1D2C, 0x4B5A, {0x9E, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}};
// Used for descriptions that do not fit Calc. Calc::QueryInterface does not answer this IID.
constexpr IID IID_IOther = {0x7A3E0003, 0x1D2C, 0x4B5A, {0x9E, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x03}};
constexpr GUID GUID_Sizes = {0x7A3E0004, 0x1D2C, 0x4B5A, {0x9E, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04}};

// IUnknown takes slots 0 to 2 and IDispatch slots 3 to 6, so the first method declared here lands
// in slot 7.
struct IPinger : IDispatch {
  static constexpr IID iid = IID_IPinger;
  virtual HRESULT Ping(LONG* value) = 0;  // slot 7
};

// Declaration order fixes the slots. Inserting, moving or removing a method, or adding a virtual
// destructor, shifts the ones after it and makes the numbers in CalcTypes call the wrong function.
// New methods belong at the end.
struct ICalc : IPinger {
  static constexpr IID iid = IID_ICalc;
  virtual HRESULT Describe(BSTR name, LONG count, VARIANT extra, VARIANT_BOOL flag, double factor,
                           VARIANT* result) = 0;                           // slot 8
  virtual HRESULT IsReady(VARIANT_BOOL* value) = 0;                       // 9
  virtual HRESULT Fail(LONG code) = 0;                                    // 10
  virtual HRESULT Echo(VARIANT value, VARIANT* result) = 0;               // 11
  virtual HRESULT GetName(BSTR* value) = 0;                               // 12
  virtual HRESULT get_Count(LONG* value) = 0;                             // 13
  virtual HRESULT put_Count(LONG value) = 0;                              // 14
  // Returns its value directly instead of an HRESULT, so a sum of 42 has to be taken as data and
  // not as a status code.
  virtual LONG Sum(LONG a, LONG b) = 0;                                   // 15
  virtual HRESULT Mixed(float f, SHORT s, BYTE b, LONGLONG ll, double d, VARIANT* result) = 0;  // 16
  virtual HRESULT WithOptional(LONG a, VARIANT b, VARIANT* result) = 0;   // 17
  virtual HRESULT Length(SAFEARRAY* values, LONG* result) = 0;            // 18
  virtual HRESULT Bump(LONG* value) = 0;                                  // 19
  virtual HRESULT Throws() = 0;                                           // 20
  virtual HRESULT Self(ICalc** result) = 0;                               // 21
  virtual HRESULT Size(LONG size, LONG* result) = 0;                      // 22 (size is an enum)
  virtual HRESULT TakeLong(LONG value) = 0;                               // 23
  virtual HRESULT TakeBool(VARIANT_BOOL value) = 0;                       // 24
  virtual HRESULT TakeDouble(double value) = 0;                           // 25
  virtual HRESULT TakeString(BSTR value) = 0;                             // 26
  virtual HRESULT TakeShort(SHORT value) = 0;                             // 27
  virtual HRESULT Quiet(LONG code) = 0;                                   // 28
};

// Member ids are unrelated to vtable slots: kIsReady is 11 while IsReady sits in slot 9. An engine
// that mixed up the two would call a different method.
enum CalcMember : MEMBERID {
  kPing = 1,
  kDescribe = 10,
  kIsReady,
  kFail,
  kEcho,
  kGetName,
  kCount,
  kSum,
  kMixed,
  kWithOptional,
  kLength,
  kBump,
  kThrows,
  kSelf,
  kSize,
  kTakeLong,
  kTakeBool,
  kTakeDouble,
  kTakeString,
  kTakeShort,
  kQuiet,
};

// Puts type and value into one string, so a comparison also catches a right value of the wrong
// type: a LONG 5 gives "I4:5", a string 5 gives "BSTR:5". A true VARIANT_BOOL prints as -1. Types
// without a case give just their number, such as "vt17" for VT_UI1.
std::string Render(const VARIANT& v) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_I2: return "I2:" + std::to_string(v.iVal);
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8:%g", v.dblVal);
      return buf;
    case VT_BSTR: return "BSTR:" + BstrToAnsi(v.bstrVal);
    case VT_ERROR: return "ERROR:" + HResultHex(v.scode);
    case VT_DISPATCH: return "DISPATCH";
    default: return "vt" + std::to_string(v.vt);
  }
}

// The object the engine calls. It records what each method saw.
class Calc final : public ICalc, public ISupportErrorInfo {
 public:
  // With false, QueryInterface refuses ISupportErrorInfo, and the object then looks like one that
  // makes no promise about error information.
  explicit Calc(bool supportsErrorInfo = true) : supportsErrorInfo_(supportsErrorInfo) {}

  // Starts at 1 for the owner of the object, so a balanced call brings it back to 1.
  ULONG refs = 1;
  // Holds the last value recorded by a method that writes it. Methods such as Ping and Sum leave
  // it alone.
  std::string seen;
  LONG count = 0;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IPinger || riid == IID_ICalc) {
      *ppv = static_cast<ICalc*>(this);
    } else if (riid == ISupportErrorInfo::iid && supportsErrorInfo_) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // Both interfaces share one counter, so a reference taken through either shows up in refs.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Does not delete at zero, because the tests hold the object as a local or a fixture member. A
  // reference released once too often therefore shows up as a wrong count.
  ULONG Release() override { return --refs; }

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_ICalc ? S_OK : S_FALSE; }

  // IDispatch: not used, the tests call the engine directly.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  // IPinger, ICalc
  HRESULT Ping(LONG* value) override {
    *value = 77;
    return S_OK;
  }
  HRESULT Describe(BSTR name, LONG n, VARIANT extra, VARIANT_BOOL flag, double factor, VARIANT* result) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", factor);
    std::string text = BstrToAnsi(name) + "|" + std::to_string(n) + "|" + Render(extra) + "|" +
                       std::to_string(flag) + "|" + buf;
    // Sets the fields without clearing what was there, so result must arrive holding nothing that
    // needs freeing. The new string belongs to the caller.
    result->vt = VT_BSTR;
    result->bstrVal = AnsiToBstr(text);
    return S_OK;
  }
  HRESULT IsReady(VARIANT_BOOL* value) override {
    *value = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT Fail(LONG code) override {
    // Leaves the error information on the thread before returning the failure code, which is the
    // order a COM method uses to report details. The interface id is the one that
    // InterfaceSupportsErrorInfo confirms.
    ErrorInfoFields fields;
    fields.iid = IID_ICalc;
    fields.source = "Calc.Source";
    fields.description = "Boom.";
    fields.helpFile = "calc.hlp";
    fields.helpContext = 42;
    SetErrorInfoFields(fields);
    return code;
  }
  HRESULT Echo(VARIANT value, VARIANT* result) override {
    seen = Render(value);
    // VariantCopy duplicates a string, so argument and result can each be cleared without freeing
    // the same memory twice. It also clears its destination first, so result must already be an
    // initialized VARIANT.
    return VariantCopy(result, &value);
  }
  HRESULT GetName(BSTR* value) override {
    *value = AnsiToBstr("calc");
    return S_OK;
  }
  HRESULT get_Count(LONG* value) override {
    *value = count;
    return S_OK;
  }
  HRESULT put_Count(LONG value) override {
    count = value;
    return S_OK;
  }
  // Small inputs keep the sum within a LONG; a signed overflow here would be undefined.
  LONG Sum(LONG a, LONG b) override { return a + b; }
  HRESULT Mixed(float f, SHORT s, BYTE b, LONGLONG ll, double d, VARIANT* result) override {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%g|%d|%u|%lld|%g", f, s, b, static_cast<long long>(ll), d);
    result->vt = VT_BSTR;
    result->bstrVal = AnsiToBstr(buf);
    return S_OK;
  }
  HRESULT WithOptional(LONG a, VARIANT b, VARIANT* result) override {
    // Recording b with its type shows what the engine supplied when the caller left the argument
    // out.
    seen = std::to_string(a) + "|" + Render(b);
    result->vt = VT_I4;
    result->lVal = a;
    return S_OK;
  }
  HRESULT Length(SAFEARRAY* values, LONG* result) override {
    *result = static_cast<LONG>(SafeArrayElementCount(values));
    return S_OK;
  }
  HRESULT Bump(LONG* value) override {
    *value += 1;
    return S_OK;
  }
  // Lets a C++ exception leave a COM method, which lets the test check that it stops at the engine
  // and does not reach the caller.
  HRESULT Throws() override { throw std::runtime_error("escaped"); }
  HRESULT Self(ICalc** result) override {
    *result = this;
    // The returned pointer carries its own reference, which the receiver must release. Without
    // this the later release would take the owner's count.
    AddRef();
    return S_OK;
  }
  HRESULT Size(LONG size, LONG* result) override {
    *result = size * 10;
    return S_OK;
  }
  HRESULT TakeLong(LONG value) override {
    seen = "I4:" + std::to_string(value);
    return S_OK;
  }
  HRESULT TakeBool(VARIANT_BOOL value) override {
    seen = "BOOL:" + std::to_string(value);
    return S_OK;
  }
  HRESULT TakeDouble(double value) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "R8:%g", value);
    seen = buf;
    return S_OK;
  }
  HRESULT TakeString(BSTR value) override {
    seen = "BSTR:" + BstrToAnsi(value);
    return S_OK;
  }
  HRESULT TakeShort(SHORT value) override {
    seen = "I2:" + std::to_string(value);
    return S_OK;
  }
  // Fails like Fail but sets no error information, so anything reported along with the code must
  // come from an earlier call.
  HRESULT Quiet(LONG code) override { return code; }

 private:
  bool supportsErrorInfo_;
};

using fake::In;
using fake::Optional;
using fake::Ptr;
using fake::Retval;
using fake::T;

// The descriptions of IPinger and ICalc, as a type library would give them.
struct CalcTypes {
  ComPtr<fake::TypeInfo> pinger;
  ComPtr<fake::TypeInfo> calc;
  ComPtr<fake::TypeInfo> sizes;
  // A separate description, not calc itself: it repeats the IID, name and dual flag but has no
  // base and no functions.
  ComPtr<fake::TypeInfo> calcRef;  // ICalc as a parameter type refers to it

  CalcTypes() {
    pinger = fake::TypeInfo::Make(TKIND_INTERFACE, IID_IPinger, "IPinger", {}, TYPEFLAG_FDUAL);
    // The number is the first slot that belongs to the interface itself: 7 after the IDispatch
    // methods, and 8 for ICalc below, after Ping.
    pinger->SetBase(fake::DispatchBase(), 7);
    pinger->AddFunc({"Ping", kPing, 7, {Retval("value", Ptr(VT_I4))}});

    calc = fake::TypeInfo::Make(TKIND_INTERFACE, IID_ICalc, "ICalc", {}, TYPEFLAG_FDUAL);
    calc->SetBase(pinger, 8);
    sizes = fake::TypeInfo::Make(TKIND_ENUM, GUID_Sizes, "Sizes");
    // The handle stands for the enum in later parameter types, so it must come from the same calc
    // that uses it. The same holds for selfRef.
    HREFTYPE sizesRef = calc->AddUserType(sizes);
    calcRef = fake::TypeInfo::Make(TKIND_INTERFACE, IID_ICalc, "ICalc", {}, TYPEFLAG_FDUAL);
    HREFTYPE selfRef = calc->AddUserType(calcRef);
    // Gives name, member id, slot and parameters in C++ order. A retval parameter is the last one
    // and always a pointer to the value's type, as the method writes through it.
    calc->AddFunc({"Describe",
                   kDescribe,
                   8,
                   {In("name", T(VT_BSTR)), In("count", T(VT_I4)), In("extra", T(VT_VARIANT)),
                    In("flag", T(VT_BOOL)), In("factor", T(VT_R8)), Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"IsReady", kIsReady, 9, {Retval("value", Ptr(VT_BOOL))}});
    calc->AddFunc({"Fail", kFail, 10, {In("code", T(VT_I4))}});
    calc->AddFunc({"Echo", kEcho, 11, {In("value", T(VT_VARIANT)), Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"GetName", kGetName, 12, {Retval("value", Ptr(VT_BSTR))}});
    // Getter and setter share one name and member id and differ in invoke kind and slot, so the id
    // alone does not pick a function.
    calc->AddFunc({"Count", kCount, 13, {Retval("value", Ptr(VT_I4))}, INVOKE_PROPERTYGET});
    calc->AddFunc({"Count", kCount, 14, {In("value", T(VT_I4))}, INVOKE_PROPERTYPUT});
    // The trailing type is the function's own return type. It marks Sum as returning a LONG, while
    // the entries that leave it out use the default.
    calc->AddFunc({"Sum", kSum, 15, {In("a", T(VT_I4)), In("b", T(VT_I4))}, INVOKE_FUNC, T(VT_I4)});
    calc->AddFunc({"Mixed",
                   kMixed,
                   16,
                   {In("f", T(VT_R4)), In("s", T(VT_I2)), In("b", T(VT_UI1)), In("ll", T(VT_I8)), In("d", T(VT_R8)),
                    Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"WithOptional",
                   kWithOptional,
                   17,
                   {In("a", T(VT_I4)), Optional("b", T(VT_VARIANT)), Retval("result", Ptr(VT_VARIANT))}});
    calc->AddFunc({"Length",
                   kLength,
                   18,
                   {In("values", fake::Type{{VT_SAFEARRAY, VT_I4}}), Retval("result", Ptr(VT_I4))}});
    // Flagged both in and out but not as retval, so the caller must supply the pointer and the
    // parameter counts as an argument.
    calc->AddFunc({"Bump", kBump, 19, {fake::Param{"value", Ptr(VT_I4), PARAMFLAG_FIN | PARAMFLAG_FOUT}}});
    calc->AddFunc({"Throws", kThrows, 20, {}});
    calc->AddFunc({"Self", kSelf, 21, {Retval("result", fake::PtrPtrToUserDefined(selfRef))}});
    calc->AddFunc({"Size", kSize, 22, {In("size", fake::UserDefined(sizesRef)), Retval("result", Ptr(VT_I4))}});
    calc->AddFunc({"TakeLong", kTakeLong, 23, {In("value", T(VT_I4))}});
    calc->AddFunc({"TakeBool", kTakeBool, 24, {In("value", T(VT_BOOL))}});
    calc->AddFunc({"TakeDouble", kTakeDouble, 25, {In("value", T(VT_R8))}});
    calc->AddFunc({"TakeString", kTakeString, 26, {In("value", T(VT_BSTR))}});
    calc->AddFunc({"TakeShort", kTakeShort, 27, {In("value", T(VT_I2))}});
    calc->AddFunc({"Quiet", kQuiet, 28, {In("code", T(VT_I4))}});
  }
};

// Owns the argument variants of one call, in DISPPARAMS order once built.
class Args {
 public:
  Args() = default;
  // A copy would hold the same strings and arrays, and both destructors would free them.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    // Clears values_ only. The entries of reversed_ point to the same strings and arrays, and
    // clearing them too would free everything twice.
    for (VARIANT& v : values_) VariantClear(&v);
  }
  // Adds the next argument in declaration order.
  Args& I4(LONG value) {
    VARIANT& v = Next();
    v.vt = VT_I4;
    v.lVal = value;
    return *this;
  }
  Args& R8(double value) {
    VARIANT& v = Next();
    v.vt = VT_R8;
    v.dblVal = value;
    return *this;
  }
  Args& Bool(bool value) {
    VARIANT& v = Next();
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return *this;
  }
  Args& Str(const char* text) {
    VARIANT& v = Next();
    v.vt = VT_BSTR;
    v.bstrVal = AnsiToBstr(text);
    return *this;
  }
  Args& Raw(const VARIANT& value) {
    VARIANT& v = Next();
    // The caller must not clear its own variant afterwards, since the destructor here will do it.
    v = value;  // takes over what value owns
    return *this;
  }
  Args& Empty() {
    // An empty value is still an argument that was given and counts in cArgs, unlike one that was
    // left out.
    Next();
    return *this;
  }
  // The DISPPARAMS: the last argument first.
  DISPPARAMS* Params() {
    // Call this after the last argument is added. I4(40).Str("2") becomes rgvarg[0] = "2" and
    // rgvarg[1] = 40. Calling it again rebuilds the array, so elements changed through the earlier
    // pointer are overwritten.
    reversed_.assign(values_.rbegin(), values_.rend());
    // Sets both named-argument fields to nothing, so a test that wants named arguments fills them
    // in after calling Params(). With no arguments the array pointer is null and the count 0.
    params_ = {reversed_.empty() ? nullptr : reversed_.data(), nullptr, static_cast<UINT>(reversed_.size()), 0};
    return &params_;
  }

 private:
  VARIANT& Next() {
    values_.emplace_back();
    VariantInit(&values_.back());
    // The reference is good only until the next argument is added, because the vector may then
    // move its elements.
    return values_.back();
  }
  std::vector<VARIANT> values_;
  std::vector<VARIANT> reversed_;  // shallow copies of values_
  DISPPARAMS params_{};
};

// Gives each test a fresh object and descriptions, and checks in the destructor that nothing
// leaked. The reference count is read before result is cleared, so a test that receives an object
// in result must clear it first.
class DispatchInvokeTest : public ::testing::Test {
 protected:
  ~DispatchInvokeTest() override {
    // Every description handed out was given back, and no reference is left on the object.
    EXPECT_EQ(types.calc->Outstanding(), 0);
    EXPECT_EQ(types.pinger->Outstanding(), 0);
    EXPECT_EQ(calc.refs, 1u);
    VariantClear(&result);
    ClearExcepInfo(&excep);
    SetErrorInfo(0, nullptr);
  }

  HRESULT Call(MEMBERID memid, DISPPARAMS* params, WORD flags = DISPATCH_METHOD) {
    // Drops the previous result, so one test can make several calls without leaking, and a failing
    // call is seen to leave VT_EMPTY.
    VariantClear(&result);
    // The instance parameter is a void pointer, so the cast to ICalc has to happen here. Calc has
    // two interface bases, and the engine needs the address of the one whose vtable the
    // descriptions cover.
    return InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), memid, flags, params, &result, &excep,
                              &argErr);
  }

  CalcTypes types;
  Calc calc;
  VARIANT result{};
  EXCEPINFO excep{};
  // Starts at a value that is no valid index in these calls, so an index found here later was
  // written by the engine.
  UINT argErr = 12345;
};

// Five different types make a swapped order visible. "5" has to become the LONG 5, while the LONG
// 7 stays a VARIANT because that is the parameter's type. True arrives as -1.
TEST_F(DispatchInvokeTest, PositionalArgumentsArriveInDeclarationOrderConverted) {
  Args args;
  VARIANT extra;
  VariantInit(&extra);
  extra.vt = VT_I4;
  extra.lVal = 7;
  args.Str("abc").Str("5").Raw(extra).Bool(true).R8(2.5);
  ASSERT_EQ(Call(kDescribe, args.Params()), S_OK);
  EXPECT_EQ(Render(result), "BSTR:abc|5|I4:7|-1|2.5");
}

// The arguments already have the parameter types, so this is about passing them at the right
// width. The value 1 << 40 is lost if cut to 32 bits, -3 needs its sign, and 200 would turn
// negative as a signed byte.
TEST_F(DispatchInvokeTest, ScalarsOfEveryWidthReachTheCallee) {
  VARIANT f, s, b, ll;
  VariantInit(&f);
  f.vt = VT_R4;
  f.fltVal = 1.5f;
  VariantInit(&s);
  s.vt = VT_I2;
  s.iVal = -3;
  VariantInit(&b);
  b.vt = VT_UI1;
  b.bVal = 200;
  VariantInit(&ll);
  ll.vt = VT_I8;
  ll.llVal = 1LL << 40;
  Args args;
  args.Raw(f).Raw(s).Raw(b).Raw(ll).R8(-0.25);
  ASSERT_EQ(Call(kMixed, args.Params()), S_OK);
  EXPECT_EQ(Render(result), "BSTR:1.5|-3|200|1099511627776|-0.25");
}

// One conversion: a value of inputType is passed to member, and expectedSeen is the text the
// callee should record.
struct ConversionRow {
  const char* name;
  MEMBERID member;
  VARTYPE inputType;
  const char* inputText;  // converted to inputType from a BSTR by the test, or used as is
  const char* expectedSeen;
};

class ArgumentConversion : public DispatchInvokeTest, public ::testing::WithParamInterface<ConversionRow> {};

TEST_P(ArgumentConversion, CalleeSeesConvertedValue) {
  const ConversionRow& row = GetParam();
  VARIANT input;
  VariantInit(&input);
  input.vt = VT_BSTR;
  input.bstrVal = AnsiToBstr(row.inputText);
  if (row.inputType != VT_BSTR) {
    // Converts in place, which VariantChangeTypeEx allows. The invariant locale keeps the dot in
    // "2.5" a decimal point whatever the user's settings are.
    ASSERT_EQ(VariantChangeTypeEx(&input, &input, LOCALE_INVARIANT, 0, row.inputType), S_OK) << row.name;
  }
  Args args;
  args.Raw(input);
  HRESULT hr = Call(row.member, args.Params());
  EXPECT_EQ(hr, S_OK) << row.name << ": input " << VarTypeName(row.inputType) << " \"" << row.inputText
                      << "\" gave " << HResultHex(hr);
  EXPECT_EQ(calc.seen, row.expectedSeen) << row.name << ": input " << VarTypeName(row.inputType) << " \""
                                         << row.inputText << "\"";
}

// 2.5 becomes 2 because a tie rounds to the even neighbour, not up. The LONG 1 becomes -1 as a
// VARIANT_BOOL, whose true value has all bits set.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentConversion,
    ::testing::Values(ConversionRow{"BstrToLong", kTakeLong, VT_BSTR, "5", "I4:5"},
                      ConversionRow{"LongAsIs", kTakeLong, VT_I4, "-12", "I4:-12"},
                      ConversionRow{"ShortToLong", kTakeLong, VT_I2, "300", "I4:300"},
                      ConversionRow{"DoubleRoundsToLong", kTakeLong, VT_R8, "2.5", "I4:2"},
                      ConversionRow{"LongToDouble", kTakeDouble, VT_I4, "3", "R8:3"},
                      ConversionRow{"BstrToDouble", kTakeDouble, VT_BSTR, "0.125", "R8:0.125"},
                      ConversionRow{"LongToBool", kTakeBool, VT_I4, "1", "BOOL:-1"},
                      ConversionRow{"ZeroToBool", kTakeBool, VT_I4, "0", "BOOL:0"},
                      ConversionRow{"LongToString", kTakeString, VT_I4, "42", "BSTR:42"},
                      ConversionRow{"StringAsIs", kTakeString, VT_BSTR, "x y", "BSTR:x y"},
                      ConversionRow{"LongToShort", kTakeShort, VT_I4, "-7", "I2:-7"}),
    [](const ::testing::TestParamInfo<ConversionRow>& info) { return std::string(info.param.name); });

TEST_F(DispatchInvokeTest, VariantParameterTakesTheArgumentAsIs) {
  Args args;
  args.Str("kept");
  DISPPARAMS* params = args.Params();
  // Remembers the string's address, because equal text alone would not show that the caller's
  // string was left in place.
  BSTR before = params->rgvarg[0].bstrVal;
  ASSERT_EQ(Call(kEcho, params), S_OK);
  EXPECT_EQ(calc.seen, "BSTR:kept");
  EXPECT_EQ(Render(result), "BSTR:kept");
  // The caller's variant still owns its string: the callee got it by value, not a transfer.
  EXPECT_EQ(params->rgvarg[0].vt, VT_BSTR);
  EXPECT_EQ(params->rgvarg[0].bstrVal, before);
}

TEST_F(DispatchInvokeTest, RetvalKindsBecomeTheResultVariant) {
  Args none;
  ASSERT_EQ(Call(kIsReady, none.Params()), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);

  ASSERT_EQ(Call(kGetName, none.Params()), S_OK);
  EXPECT_EQ(Render(result), "BSTR:calc");

  ASSERT_EQ(Call(kSelf, none.Params()), S_OK);
  ASSERT_EQ(result.vt, VT_DISPATCH);  // ICalc is dual, so its pointer is an IDispatch
  EXPECT_EQ(result.pdispVal, static_cast<IDispatch*>(static_cast<ICalc*>(&calc)));
  // Releases the reference that Self added, so the count is back at 1 for the next check.
  VariantClear(&result);
  EXPECT_EQ(calc.refs, 1u);
}

// Ping is described in IPinger alone, so the lookup has to go on from ICalc to its base. It still
// uses the same instance pointer, since a derived interface's vtable begins with the base's slots.
TEST_F(DispatchInvokeTest, InheritedMemberIsFoundInTheBase) {
  Args none;
  ASSERT_EQ(Call(kPing, none.Params()), S_OK);
  EXPECT_EQ(Render(result), "I4:77");
}

TEST_F(DispatchInvokeTest, NonComStyleReturnValueBecomesTheResult) {
  Args args;
  args.I4(40).Str("2");
  ASSERT_EQ(Call(kSum, args.Params()), S_OK);
  EXPECT_EQ(Render(result), "I4:42");
}

// The put runs first, so the value read back proves that both functions reached the same object.
TEST_F(DispatchInvokeTest, PropertyGetAndPutSelectTheirOwnFunctions) {
  Args value;
  value.I4(9);
  DISPPARAMS* params = value.Params();
  // A property put passes the new value as a named argument with this reserved id. It is the one
  // named argument the engine takes here, in contrast to NamedArgumentsAreRefused.
  DISPID named = DISPID_PROPERTYPUT;
  params->rgdispidNamedArgs = &named;
  params->cNamedArgs = 1;
  ASSERT_EQ(Call(kCount, params, DISPATCH_PROPERTYPUT), S_OK);
  EXPECT_EQ(calc.count, 9);

  Args none;
  // Callers that cannot tell a method from a property set both flags. The getter must be found all
  // the same, and the setter under the same id must not be.
  ASSERT_EQ(Call(kCount, none.Params(), DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(Render(result), "I4:9");
}

// One argument is enough for three parameters: the retval is not counted, and the missing b is
// filled with a VT_ERROR variant carrying DISP_E_PARAMNOTFOUND.
TEST_F(DispatchInvokeTest, OmittedOptionalVariantArrivesAsParamNotFound) {
  Args args;
  args.I4(3);
  ASSERT_EQ(Call(kWithOptional, args.Params()), S_OK);
  EXPECT_EQ(calc.seen, "3|ERROR:" + HResultHex(DISP_E_PARAMNOTFOUND));
}

// The type is a reference to an enum rather than a plain VT_I4, so it must be resolved before "4"
// can be converted. The method then returns 4 * 10 = 40.
TEST_F(DispatchInvokeTest, EnumParameterIsALong) {
  Args args;
  args.Str("4");
  ASSERT_EQ(Call(kSize, args.Params()), S_OK);
  EXPECT_EQ(Render(result), "I4:40");
}

TEST_F(DispatchInvokeTest, SafeArrayParameterTakesTheArray) {
  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_I4;
  // Lower bound 1 and three elements: a count taken from the upper bound alone would only match
  // because the bound starts at 1. Args takes over the array and destroys it at the end.
  array.parray = SafeArrayCreateVector(VT_I4, 1, 3);
  ASSERT_NE(array.parray, nullptr);
  Args args;
  args.Raw(array);
  ASSERT_EQ(Call(kLength, args.Params()), S_OK);
  EXPECT_EQ(Render(result), "I4:3");
}

TEST_F(DispatchInvokeTest, ByRefArgumentIsUpdatedInPlace) {
  LONG value = 41;
  VARIANT ref;
  VariantInit(&ref);
  // The variant holds the address of the local and does not own it, so clearing it in Args leaves
  // value alone. The local must outlive the call.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  Args args;
  args.Raw(ref);
  ASSERT_EQ(Call(kBump, args.Params()), S_OK);
  EXPECT_EQ(value, 42);
}

struct FailureRow {
  const char* name;
  MEMBERID member;
  WORD flags;
  int argCount;  // arguments given: I4 1, 2, 3, ...
  HRESULT expected;
};

class InvokeFailure : public DispatchInvokeTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(InvokeFailure, GivesItsCode) {
  const FailureRow& row = GetParam();
  Args args;
  // The values hardly matter, since the rows fail on the member, the invoke kind, the count, or
  // the type of a plain LONG.
  for (int i = 0; i < row.argCount; ++i) args.I4(i + 1);
  HRESULT hr = Call(row.member, args.Params(), row.flags);
  EXPECT_EQ(hr, row.expected) << row.name << ": expected " << HResultHex(row.expected) << ", got "
                              << HResultHex(hr);
  // A failed call must hand back no half-made result, which a caller might otherwise use or free.
  EXPECT_EQ(result.vt, VT_EMPTY) << row.name;
}

// The argument count leaves out the retval, so one argument to IsReady is one too many. The last
// two rows have the right count and fail only because a LONG is neither an array nor a reference.
INSTANTIATE_TEST_SUITE_P(
    Table, InvokeFailure,
    ::testing::Values(FailureRow{"UnknownDispid", 999, DISPATCH_METHOD, 0, DISP_E_MEMBERNOTFOUND},
                      FailureRow{"MethodCalledAsPropertyPut", kIsReady, DISPATCH_PROPERTYPUT, 1, DISP_E_MEMBERNOTFOUND},
                      FailureRow{"NoInvokeKind", kIsReady, 0, 0, DISP_E_MEMBERNOTFOUND},
                      FailureRow{"TooFewArguments", kSum, DISPATCH_METHOD, 1, DISP_E_BADPARAMCOUNT},
                      FailureRow{"TooManyArguments", kSum, DISPATCH_METHOD, 3, DISP_E_BADPARAMCOUNT},
                      FailureRow{"ArgumentForRetvalOnly", kIsReady, DISPATCH_METHOD, 1, DISP_E_BADPARAMCOUNT},
                      FailureRow{"RequiredBeforeOptionalMissing", kWithOptional, DISPATCH_METHOD, 0,
                                 DISP_E_BADPARAMCOUNT},
                      FailureRow{"NotAnArray", kLength, DISPATCH_METHOD, 1, DISP_E_TYPEMISMATCH},
                      FailureRow{"NotByReference", kBump, DISPATCH_METHOD, 1, DISP_E_TYPEMISMATCH}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// The index counts from the end: the second of five arguments is at 5 - 2 = 3. The unconverted
// arguments are still freed by Args.
TEST_F(DispatchInvokeTest, UnconvertibleArgumentNamesItsIndex) {
  Args args;
  args.Str("abc").Str("not a number").Empty().Bool(false).R8(1);
  HRESULT hr = Call(kDescribe, args.Params());
  EXPECT_EQ(hr, DISP_E_TYPEMISMATCH) << HResultHex(hr);
  // "count" is the second of five parameters, so it sits at rgvarg[3].
  EXPECT_EQ(argErr, 3u);
}

TEST_F(DispatchInvokeTest, NamedArgumentsAreRefused) {
  Args args;
  args.I4(1).I4(2);
  DISPPARAMS* params = args.Params();
  // These ids would name the parameters by position. The count of two fits Sum, so the refusal
  // comes from the names and not from the number of arguments.
  DISPID names[] = {0, 1};
  params->rgdispidNamedArgs = names;
  params->cNamedArgs = 2;
  EXPECT_EQ(Call(kSum, params), DISP_E_NONAMEDARGS);
}

TEST_F(DispatchInvokeTest, FailureWithErrorInfoBecomesExceptionInfo) {
  Args args;
  // The code does not fit a positive LONG, so it is cast and travels as a negative VT_I4 with the
  // same bits.
  args.I4(static_cast<LONG>(0x80040123));
  ASSERT_EQ(Call(kFail, args.Params()), DISP_E_EXCEPTION);
  EXPECT_EQ(BstrToAnsi(excep.bstrSource), "Calc.Source");
  EXPECT_EQ(BstrToAnsi(excep.bstrDescription), "Boom.");
  EXPECT_EQ(BstrToAnsi(excep.bstrHelpFile), "calc.hlp");
  EXPECT_EQ(excep.dwHelpContext, 42u);
  EXPECT_EQ(excep.scode, static_cast<SCODE>(0x80040123));
  // The error information went into the exception information.
  ComPtr<IErrorInfo> left;
  // GetErrorInfo gives S_FALSE when the thread has none, so a later failure cannot pick up these
  // details.
  EXPECT_EQ(GetErrorInfo(0, left.put()), S_FALSE);
}

TEST(DispatchInvoke, FailureOfObjectWithoutErrorSupportKeepsItsCode) {
  CalcTypes types;
  Calc calc(/*supportsErrorInfo=*/false);
  Args args;
  args.I4(static_cast<LONG>(0x80040123));
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep{};
  UINT argErr = 0;
  HRESULT hr = InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kFail, DISPATCH_METHOD,
                                  args.Params(), &result, &excep, &argErr);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80040123)) << HResultHex(hr);
  EXPECT_EQ(excep.bstrDescription, nullptr);
  EXPECT_EQ(calc.refs, 1u);
  // Fail left its error information on the thread and the engine did not use it. This test has no
  // fixture to clear it for the tests that follow.
  SetErrorInfo(0, nullptr);
}

// With nowhere to put the details, the method's own code is returned instead of DISP_E_EXCEPTION,
// and the caller can still fetch the error information from the thread.
TEST_F(DispatchInvokeTest, FailureWithoutExceptionInfoSlotKeepsItsCodeAndErrorInfo) {
  Args args;
  args.I4(static_cast<LONG>(0x80040123));
  HRESULT hr = InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kFail, DISPATCH_METHOD,
                                  args.Params(), nullptr, nullptr, nullptr);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80040123));
  ComPtr<IErrorInfo> left;
  ASSERT_EQ(GetErrorInfo(0, left.put()), S_OK);
  EXPECT_EQ(ReadErrorInfo(left.get()).description, "Boom.");
}

// Calc says it supports error information for ICalc, so that answer alone cannot prove the
// information is fresh. What an earlier call left must not be attached to this failure.
TEST_F(DispatchInvokeTest, StaleErrorInfoIsNotReportedForAFailureThatLeftNone) {
  ErrorInfoFields stale;
  stale.description = "from an earlier call";
  SetErrorInfoFields(stale);
  Args args;
  args.I4(static_cast<LONG>(0x80040124));
  HRESULT hr = Call(kQuiet, args.Params());
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80040124)) << HResultHex(hr);
  EXPECT_EQ(excep.bstrDescription, nullptr);
}

TEST_F(DispatchInvokeTest, MethodThatThrowsIsAServerFault) {
  Args none;
  EXPECT_EQ(Call(kThrows, none.Params()), RPC_E_SERVERFAULT);
}

TEST_F(DispatchInvokeTest, NoResultWantedStillFreesTheRetval) {
  Args none;
  HRESULT hr = InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kGetName, DISPATCH_METHOD,
                                  none.Params(), nullptr, nullptr, nullptr);
  EXPECT_EQ(hr, S_OK);
  hr = InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kSelf, DISPATCH_METHOD, none.Params(),
                          nullptr, nullptr, nullptr);
  EXPECT_EQ(hr, S_OK);
  // Self added a reference for a result nobody took, so a count of 1 shows that the engine
  // released it.
  EXPECT_EQ(calc.refs, 1u);
}

TEST(DispatchInvokeDamaged, SlotOutsideTheVtableIsNotCalled) {
  auto info = fake::TypeInfo::Make(TKIND_INTERFACE, IID_IOther, "IOther", {}, TYPEFLAG_FDUAL);
  info->SetBase(fake::DispatchBase(), 7);
  // Slot 500 lies far beyond the one function that follows the seven inherited slots. Using it
  // would read a function address from memory past Calc's vtable.
  info->AddFunc({"Far", 1, 500, {}});
  Calc calc;
  Args none;
  EXPECT_EQ(InvokeFromTypeInfo(info.get(), static_cast<ICalc*>(&calc), 1, DISPATCH_METHOD, none.Params(), nullptr,
                               nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(info->Outstanding(), 0);
}

TEST(DispatchInvokeDamaged, MemberOfPureDispatchInterfaceHasNoSlotToCall) {
  auto info = fake::TypeInfo::Make(TKIND_DISPATCH, IID_IOther, "IOtherEvents", {}, TYPEFLAG_FDISPATCHABLE);
  // A FUNC_DISPATCH member is reached through IDispatch::Invoke and has no slot of its own. Its 0
  // must not be taken as one, since slot 0 is QueryInterface.
  info->AddFunc({"OnThing", 1, 0, {}, INVOKE_FUNC, T(VT_VOID), FUNC_DISPATCH});
  Calc calc;
  Args none;
  EXPECT_EQ(InvokeFromTypeInfo(info.get(), static_cast<ICalc*>(&calc), 1, DISPATCH_METHOD, none.Params(), nullptr,
                               nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
}

TEST(DispatchInvokeDamaged, NullParametersAreRefused) {
  CalcTypes types;
  Calc calc;
  EXPECT_EQ(InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kPing, DISPATCH_METHOD, nullptr,
                               nullptr, nullptr, nullptr),
            E_INVALIDARG);
  // Claims two arguments but has no array. This must be caught before the arguments are read, and
  // it gives E_INVALIDARG, not the wrong-count code, although Ping takes none.
  DISPPARAMS params{nullptr, nullptr, 2, 0};
  EXPECT_EQ(InvokeFromTypeInfo(types.calc.get(), static_cast<ICalc*>(&calc), kPing, DISPATCH_METHOD, &params,
                               nullptr, nullptr, nullptr),
            E_INVALIDARG);
}

}  // namespace
