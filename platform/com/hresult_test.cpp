/*
 * Pins the wording of system messages and the way user-facing OLE messages are derived from them.
 * The first two tests look codes up directly through SystemMessage. The others cover
 * OleErrorMessage, which trims that text or falls back to the code, and the trimming function on
 * its own.
 */
#include "platform/com/hresult.h"

#include <gtest/gtest.h>

#include "platform/com/exception.h"

namespace {

TEST(HResult, SystemTextsOfTheCodesUsersMeet) {
  struct Row {
    HRESULT code;
    const char* text;
  } rows[] = {
      {E_UNEXPECTED, "Catastrophic failure"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_FAIL, "Unspecified error"},
      {E_ACCESSDENIED, "Access is denied."},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
      {MK_E_UNAVAILABLE, "Operation unavailable"},
      {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
      {RPC_S_SERVER_UNAVAILABLE_HR, "The RPC server is unavailable."},
      {DISP_E_EXCEPTION, "Exception occurred."},
      {DISP_E_TYPEMISMATCH, "Type mismatch."},
  };
  for (const auto& row : rows) EXPECT_EQ(SystemMessage(row.code), row.text) << HResultHex(row.code);
  // A code without a row in the message table gives an empty string, the condition under which the
  // fallback text is used.
  EXPECT_EQ(SystemMessage(HRESULT_CODE(0x8badf00d)), "");
}

TEST(HResult, EveryDeclaredFailureCodeHasAText) {
  const HRESULT codes[] = {E_NOTIMPL, E_POINTER, E_OUTOFMEMORY, E_INVALIDARG, CLASS_E_NOAGGREGATION,
                           DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_BADINDEX,
                           DISP_E_OVERFLOW, DISP_E_UNKNOWNNAME, TYPE_E_CANTLOADLIBRARY, RPC_E_TIMEOUT};
  // Only the presence of a text is checked here, not its wording.
  for (HRESULT hr : codes) EXPECT_FALSE(SystemMessage(hr).empty()) << HResultHex(hr);
}

TEST(HResult, OleErrorMessageTrimsOrFallsBackToTheCode) {
  struct Row {
    const char* name;
    HRESULT code;
    const char* message;
  } rows[] = {
      {"text with final full stop", E_ACCESSDENIED, "Access is denied"},
      {"text without full stop", REGDB_E_CLASSNOTREG, "Class not registered"},
      {"no system text", HRESULT_CODE(0x80041234), "OLE error 80041234"},
      {"connection point code has no text", CONNECT_E_NOCONNECTION, "OLE error 80040200"},
  };
  // The fallback prints eight digits without the "0x" that HResultHex puts in front.
  for (const auto& row : rows) EXPECT_EQ(OleErrorMessage(row.code), row.message) << row.name;
}

TEST(HResult, TrimTrailingStopsAndBlanks) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {{"", ""}, {"abc", "abc"}, {"abc.", "abc"}, {"abc. . \r\n", "abc"}, {"a.b", "a.b"}, {"...", ""},
              {"Unknown part number Part #.", "Unknown part number Part #"}};
  // Stops, blanks and line ends are removed in any mixture, but only from the end: "abc. . \r\n"
  // becomes "abc", while "a.b" keeps its inner stop. Trimming ends at the first other character,
  // so "Part #." keeps its '#', and "..." leaves nothing.
  for (const auto& row : rows) EXPECT_EQ(TrimTrailingStopsAndBlanks(row.in), row.out) << '"' << row.in << '"';
}

}  // namespace
