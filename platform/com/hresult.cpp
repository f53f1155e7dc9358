/*
 * Turns an HRESULT into text in two independent ways: a fixed English message found by a linear
 * search of a constant table, or the code's eight hexadecimal digits. The table is read-only and
 * the functions share no other state, so they can be called from several threads at once. A code
 * without a message yields an empty string rather than an error, which lets the caller choose its
 * own fallback.
 */
#include "platform/com/hresult.h"

#include <cstdio>

namespace {

// One row of the table. The text points to a string literal, so it needs no freeing and stays
// valid for the whole run.
struct MessageEntry {
  HRESULT code;
  const char* text;
};

// The texts are those of the original platform's system message table, so what users read in
// error boxes and what scripts match stays the same.
constexpr MessageEntry kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_READREGDB, "Could not read key from registry"},
    {REGDB_E_WRITEREGDB, "Could not write key to registry"},
    {REGDB_E_KEYMISSING, "Could not find the key in the registry"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {MK_E_UNAVAILABLE, "Operation unavailable"},
    {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
    {CO_E_CLASSSTRING, "Invalid class string"},
    {CO_E_OBJNOTCONNECTED, "Object is not connected to server"},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
    {DISP_E_UNKNOWNINTERFACE, "Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, "Member not found."},
    {DISP_E_PARAMNOTFOUND, "Parameter not found."},
    {DISP_E_TYPEMISMATCH, "Type mismatch."},
    {DISP_E_UNKNOWNNAME, "Unknown name."},
    {DISP_E_NONAMEDARGS, "No named arguments."},
    {DISP_E_BADVARTYPE, "Bad variable type."},
    {DISP_E_EXCEPTION, "Exception occurred."},
    {DISP_E_OVERFLOW, "Out of present range."},
    {DISP_E_BADINDEX, "Invalid index."},
    {DISP_E_UNKNOWNLCID, "Unknown language."},
    {DISP_E_ARRAYISLOCKED, "Memory is locked."},
    {DISP_E_BADPARAMCOUNT, "Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, "Parameter not optional."},
    {DISP_E_BADCALLEE, "Invalid callee."},
    {DISP_E_NOTACOLLECTION, "Does not support a collection."},
    {DISP_E_DIVBYZERO, "Division by zero."},
    {TYPE_E_LIBNOTREGISTERED, "Library not registered."},
    {TYPE_E_INVDATAREAD, "Old format or invalid type library."},
    {TYPE_E_UNSUPFORMAT, "Old format or invalid type library."},
    {TYPE_E_ELEMENTNOTFOUND, "Element not found."},
    {TYPE_E_CANTLOADLIBRARY, "Error loading type library/DLL."},
    {RPC_E_CALL_REJECTED, "Call was rejected by callee."},
    {RPC_E_SERVERFAULT, "The server threw an exception."},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_INVALID_DATA, "Invalid data was received from the remote side."},
    {RPC_E_WRONG_THREAD, "The application called an interface that was marshalled for a different thread."},
    {RPC_E_TIMEOUT, "This operation returned because the timeout period expired."},
    {RPC_S_SERVER_UNAVAILABLE_HR, "The RPC server is unavailable."},
    {RPC_S_CALL_FAILED_HR, "The remote procedure call failed."},
};

}  // namespace

// Matches the whole 32-bit code, with no fallback by facility or severity. Final full stops are
// returned as stored: E_ACCESSDENIED gives "Access is denied." with one, E_FAIL gives "Unspecified
// error" without. The mapping cannot be reversed, since TYPE_E_INVDATAREAD and TYPE_E_UNSUPFORMAT
// share a text.
std::string SystemMessage(HRESULT hr) {
  for (const auto& entry : kMessages)
    if (entry.code == hr) return entry.text;
  // Empty means "no system text". CONNECT_E_NOCONNECTION ends up here, and the tests expect its
  // OLE message to show the bare code, so giving it a row in the table would change that message.
  return {};
}

std::string HResultHex(HRESULT hr) {
  // The result takes 11 bytes: "0x", eight digits and the terminating null.
  char buf[16];
  // HRESULT is signed and failure codes are negative, while %X expects an unsigned value, hence
  // the cast. 0x80070005 prints as "0x80070005", and S_OK is padded to "0x00000000".
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}
