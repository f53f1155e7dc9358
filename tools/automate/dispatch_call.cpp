/*
 * Makes one late-bound call and folds its outcomes into an Outcome. Either step can fail: the name
 * lookup returns early, while a failed Invoke is described from the EXCEPINFO for DISP_E_EXCEPTION
 * and from the thread's error information otherwise.
 */
#include "tools/automate/dispatch_call.h"

#include "platform/automation/error_info.h"
#include "platform/automation/locale.h"

Outcome<OleVariant> CallMethod(IDispatch* object, const std::string& method, const std::vector<OleVariant>& args) {
  // Error information left over from an earlier failure must not be taken for this call's.
  SetErrorInfo(0, nullptr);

  std::u16string name = Utf8ToWide(method);
  LPOLESTR names[1] = {name.data()};
  DISPID dispid = DISPID_UNKNOWN;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
  if (FAILED(hr)) {
    Failure f;
    f.step = "GetIDsOfNames(" + method + ")";
    f.code = hr;
    TakeThreadErrorInfo(&f);
    if (hr == DISP_E_UNKNOWNNAME) f.message = "the object has no member named " + method;
    return f;
  }

  // Shallow copies: the callee only reads [in] arguments, and the OleVariants keep owning them.
  std::vector<VARIANT> slots(args.size());
  // With three arguments, args[0] goes to slot 2 and args[2] to slot 0.
  for (size_t i = 0; i < args.size(); ++i) slots[args.size() - 1 - i] = args[i].Raw();
  DISPPARAMS params{slots.data(), nullptr, static_cast<UINT>(slots.size()), 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  OleVariant result;
  hr = object->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.Put(), &excep, &argErr);
  if (SUCCEEDED(hr)) {
    // A callee may have filled the structure even though it succeeded, so its strings are released
    // here too.
    ClearExcepInfo(&excep);
    return result;
  }
  Failure f;
  if (hr == DISP_E_EXCEPTION) {
    f = FailureFromExcepInfo(method, hr, &excep);
  } else {
    ClearExcepInfo(&excep);
    f.step = method;
    f.code = hr;
    TakeThreadErrorInfo(&f);
    // argErr is a slot index, so it is turned back into a 1-based position: of three arguments,
    // slot 0 is argument 3 and slot 2 is argument 1. The bound keeps an out-of-range index from
    // being reported.
    if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND) && argErr < args.size())
      f.argument = static_cast<int>(args.size() - argErr);
  }
  return f;
}
