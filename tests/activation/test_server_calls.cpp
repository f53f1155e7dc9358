/*
 * Reads one integer from an object by a late-bound call without arguments. Both public functions
 * share one helper and differ only in the DISPID they pass; failures come back as an error Result.
 */
#include "tests/activation/test_server_calls.h"

#include "contract/ActivationTest_TLB.h"
#include "platform/automation/dispatch.h"
#include "platform/com/com_ptr.h"

namespace {

Result<int> CallInt(IUnknown* object, DISPID member) {
  if (!object) return MakeError(E_POINTER, "no object");
  ComPtr<IDispatch> dispatch;
  HRESULT hr = object->QueryInterface(IID_IDispatch, dispatch.put_void());
  if (FAILED(hr)) return MakeError(hr, "the object does not answer IDispatch");
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep{};
  UINT argErr = 0;
  hr = dispatch->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &none, &result, &excep, &argErr);
  // Comes before the failure check, so strings a failing Invoke left in excep are freed on that
  // path too.
  ClearExcepInfo(&excep);
  if (FAILED(hr)) return MakeError(hr, "Invoke failed");
  // -1 marks an answer of another type, so a VT_I4 below zero is refused too, while 0 passes.
  int value = result.vt == VT_I4 ? result.lVal : -1;
  VariantClear(&result);
  if (value < 0) return MakeError(E_UNEXPECTED, "the answer is no integer");
  return value;
}

}  // namespace

Result<int> TestServerProcessId(IUnknown* object) { return CallInt(object, ITestServer::DISPID_ProcessId); }
Result<int> TestServerObjectCount(IUnknown* object) { return CallInt(object, ITestServer::DISPID_ObjectCount); }
