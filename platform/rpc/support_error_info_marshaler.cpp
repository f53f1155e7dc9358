// ISupportErrorInfo across apartments.
#include "platform/automation/error_info.h"
#include "platform/rpc/internal/proxy_base.h"
#include "platform/rpc/internal/standard_marshalers.h"

namespace rpc {

namespace {

// Holds both halves of the call: the proxy method packs the GUID and Serve unpacks it beside the
// object, so the method number and the argument must match in both.
class SupportErrorInfoProxy final : public ProxyBase<ISupportErrorInfo> {
 public:
  using ProxyBase::ProxyBase;

  // ISupportErrorInfo
  HRESULT InterfaceSupportsErrorInfo(REFIID riid) override {
    // Method 3 is the first slot after IUnknown's three, 0 to 2.
    OutgoingCall call(manager_, ISupportErrorInfo::iid, 3);
    call.args().Guid(riid);
    return call.Invoke();
  }

  static HRESULT Serve(ISupportErrorInfo* itf, uint16_t method, ValueReader& in, ValueWriter&) {
    if (method != 3) return RPC_E_INVALID_DATA;
    GUID riid;
    HRESULT hr;
    if (FAILED(hr = in.Guid(&riid)) || FAILED(hr = in.Finish())) return hr;
    // The answer travels as the HRESULT itself, S_OK or S_FALSE, so nothing is written to the
    // reply's values.
    return itf->InterfaceSupportsErrorInfo(riid);
  }
};

}  // namespace

MarshalerPtr MakeSupportErrorInfoMarshaler() {
  return std::make_shared<HandWrittenMarshaler<ISupportErrorInfo, SupportErrorInfoProxy>>();
}

}  // namespace rpc
