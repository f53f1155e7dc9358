// A stand-in part server for the channel's tests of the real contract: it implements
// IPartServer from contract/Vantoro_TLB.h over the real Vantoro type library, with just enough
// behaviour to check what crosses.
//
//   GetPart("P1", fields) -> a value array with fields' bounds; element i is the VT_I4
//                            10 * fields[i]; any other part number gives VT_EMPTY
//   GetAll(fields)        -> a row array of two such value arrays
//   UsePart(p, q)         -> q > 5 fails with E_UNEXPECTED and error information (source
//                            "Vantoro.PartServer", "You requested %d of part %s.", IPartServer)
//   AddPart, DeletePart, ModifyPart -> S_OK
// IDispatch goes through the library's type information.
#pragma once

#include "contract/Vantoro_TLB.h"
#include "platform/automation/dispatch_object_base.h"
#include "platform/automation/error_info.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"

namespace rpc::testing {

// Made with one reference (adopt it with ComPtr<...>::Attach).
class PartServerFake final : public DispatchObjectBase<IPartServer, ISupportErrorInfo> {
 public:
  explicit PartServerFake(ITypeLib* library);
  static int LiveCount();

  // IDispatch: type information from the base, names and calls through IPartServer's.
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // IPartServer
  HRESULT GetAll(VARIANT varFields, VARIANT* Value) override;
  HRESULT GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) override;
  HRESULT AddPart(VARIANT varFields, VARIANT varValues) override;
  HRESULT DeletePart(BSTR PartNumber) override;
  HRESULT ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) override;
  HRESULT UsePart(BSTR PartNumber, LONG Quantity) override;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

 private:
  ~PartServerFake() override;
  ITypeInfo* TypeInfo() override { return info_.get(); }
  ComPtr<ITypeInfo> info_;
};

}  // namespace rpc::testing
