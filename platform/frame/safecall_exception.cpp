/*
 * Rethrows a captured failure to sort it by type, collects its text and help context, and
 * publishes them as error information before handing back the result.
 */
#include "platform/frame/safecall_exception.h"

#include <string>

#include "platform/automation/error_info.h"
#include "platform/com/exception.h"

HRESULT HandleSafeCallException(std::exception_ptr e, REFIID errorIid, std::string_view source) {
  ErrorInfoFields fields;
  fields.iid = errorIid;
  fields.source = std::string(source);
  HRESULT result = E_UNEXPECTED;
  try {
    // A null pointer throws nothing, so no handler runs and the result stays E_UNEXPECTED with an
    // empty description.
    if (e) std::rethrow_exception(e);
  } catch (const EOleSysError& failure) {
    fields.description = failure.Message();
    fields.helpContext = static_cast<DWORD>(failure.HelpContext());
    // Codes 0 and 1 are successes to COM and keep E_UNEXPECTED; 0x80070005 is negative and
    // replaces it.
    if (FAILED(failure.ErrorCode())) result = failure.ErrorCode();
  } catch (const Exception& failure) {
    fields.description = failure.Message();
    fields.helpContext = static_cast<DWORD>(failure.HelpContext());
  } catch (const std::exception& failure) {
    fields.description = failure.what();
  } catch (...) {
  }
  try {
    if (FAILED(SetErrorInfoFields(fields))) return E_UNEXPECTED;
  } catch (...) {
    // Out of memory while building the texts: the failure still gets a result.
    return E_UNEXPECTED;
  }
  return result;
}
