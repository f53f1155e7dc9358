/*
 * Checks what a failure thrown inside SafeCall turns into, both as the returned HRESULT and as the
 * calling thread's error information. Each table row pairs a throwing callable with the result,
 * text and help context expected of it, and one parameterised test runs the row and reads the
 * information back. A separate test covers bodies that succeed.
 */
#include "platform/frame/safecall_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "platform/automation/error_info.h"
#include "platform/com/exception.h"

namespace {

constexpr IID IID_IGuarded = {0x3C9D0001, 0x5A5A, 0x4C4C, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

struct SafeCallRow {
  const char* name;
  // Returns void, so SafeCall takes its branch for bodies without a result and would give S_OK if
  // nothing were thrown.
  std::function<void()> raise;
  HRESULT expected;
  const char* description;
  DWORD helpContext;
};

class SafeCallTable : public ::testing::TestWithParam<SafeCallRow> {
 protected:
  // Runs even when the ASSERT has ended the test early, so error information left by one row
  // cannot be read by the next.
  ~SafeCallTable() override { SetErrorInfo(0, nullptr); }
};

TEST_P(SafeCallTable, FailureBecomesErrorInfo) {
  const SafeCallRow& row = GetParam();
  HRESULT hr = SafeCall(IID_IGuarded, "Vantoro.PartServer", row.raise);
  EXPECT_EQ(hr, row.expected) << row.name << ": expected " << HResultHex(row.expected) << ", got "
                              << HResultHex(hr);
  ComPtr<IErrorInfo> info;
  // An assert, because without S_OK there is no object for ReadErrorInfo to read.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK) << row.name;
  ErrorInfoFields fields = ReadErrorInfo(info.get());
  EXPECT_EQ(fields.iid, IID_IGuarded) << row.name;
  EXPECT_EQ(fields.source, "Vantoro.PartServer") << row.name;
  EXPECT_EQ(fields.description, row.description) << row.name;
  // HandleSafeCallException never fills in the help file, so it is empty whatever was thrown.
  EXPECT_EQ(fields.helpFile, "") << row.name;
  EXPECT_EQ(fields.helpContext, row.helpContext) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SafeCallTable,
    ::testing::Values(
        SafeCallRow{"SystemFailure", [] { throw Exception("Unknown part number 12."); }, E_UNEXPECTED,
                    "Unknown part number 12.", 0},
        SafeCallRow{"HelpContextTravels", [] { throw EConvertError("'x' is not a valid integer value", 17); },
                    E_UNEXPECTED, "'x' is not a valid integer value", 17},
        SafeCallRow{"NegativeComCodeIsKept",
                    [] { throw EOleSysError("Access denied", static_cast<HRESULT>(0x80070005)); },
                    static_cast<HRESULT>(0x80070005), "Access denied", 0},
        SafeCallRow{"EventCallFailureKeepsItsScode",
                    [] {
                      // The text "Keldrin" must not show up as the source: the test still expects
                      // the one given to SafeCall.
                      throw EOleException("Sink refused", static_cast<HRESULT>(0x80040201), "Keldrin", "", 3);
                    },
                    static_cast<HRESULT>(0x80040201), "Sink refused", 3},
        SafeCallRow{"PositiveComCodeIsUnexpected", [] { throw EOleSysError("odd", 1); }, E_UNEXPECTED, "odd", 0},
        SafeCallRow{"ZeroComCodeIsUnexpected", [] { throw EOleSysError("zero", 0); }, E_UNEXPECTED, "zero", 0},
        SafeCallRow{"StandardExceptionGivesItsText", [] { throw std::runtime_error("bad things"); },
                    E_UNEXPECTED, "bad things", 0},
        SafeCallRow{"AnythingElseHasNoText", [] { throw 42; }, E_UNEXPECTED, "", 0}),
    [](const ::testing::TestParamInfo<SafeCallRow>& info) { return std::string(info.param.name); });

TEST(SafeCall, SuccessLeavesNoErrorInfo) {
  // Starts from a clean thread, so the closing check speaks only of the two calls below.
  SetErrorInfo(0, nullptr);
  EXPECT_EQ(SafeCall(IID_IGuarded, "x", [] {}), S_OK);
  // The explicit return type selects the branch that passes the body's HRESULT on; S_FALSE is a
  // success code and must not be flattened to S_OK.
  EXPECT_EQ(SafeCall(IID_IGuarded, "x", []() -> HRESULT { return S_FALSE; }), S_FALSE);
  ComPtr<IErrorInfo> info;
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);
}

}  // namespace
