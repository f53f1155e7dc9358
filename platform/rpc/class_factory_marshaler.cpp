// IClassFactory across apartments: creating an instance in the server's apartment.
#include "platform/com/class_factory.h"
#include "platform/rpc/internal/proxy_base.h"
#include "platform/rpc/internal/standard_marshalers.h"

namespace rpc {

namespace {

// Carries the two IClassFactory methods between apartments. The proxy methods write their
// arguments into an OutgoingCall and wait for the result; Serve reads them in the same order on
// the other side and calls the real factory. The numbers 3 and 4 tie the halves together and must
// stay the same in both.
class ClassFactoryProxy final : public ProxyBase<IClassFactory> {
 public:
  using ProxyBase::ProxyBase;

  // IClassFactory
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // The result is cleared before the other checks, so a refused aggregation leaves null too.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation cannot span apartments.
    if (outer) return CLASS_E_NOAGGREGATION;
    OutgoingCall call(manager_, IClassFactory::iid, 3);
    call.args().Guid(riid);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    RPC_READ_RESULT(hr, call.results().Object(riid, ppv));
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    OutgoingCall call(manager_, IClassFactory::iid, 4);
    call.args().I4(lock);
    return call.Invoke();
  }

  static HRESULT Serve(IClassFactory* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
    HRESULT hr;
    if (method == 3) {
      GUID riid;
      // Finish must accept the arguments before anything is created.
      if (FAILED(hr = in.Guid(&riid)) || FAILED(hr = in.Finish())) return hr;
      void* p = nullptr;
      hr = itf->CreateInstance(nullptr, riid, &p);
      if (SUCCEEDED(hr)) {
        out.Object(static_cast<IUnknown*>(p), riid);
        // CreateInstance's own reference goes only after the object is written, since before that
        // it may be the last one.
        static_cast<IUnknown*>(p)->Release();
      }
      return hr;
    }
    if (method == 4) {
      int32_t lock = 0;
      if (FAILED(hr = in.I4(&lock)) || FAILED(hr = in.Finish())) return hr;
      return itf->LockServer(lock);
    }
    return RPC_E_INVALID_DATA;
  }
};

}  // namespace

MarshalerPtr MakeClassFactoryMarshaler() {
  return std::make_shared<HandWrittenMarshaler<IClassFactory, ClassFactoryProxy>>();
}

}  // namespace rpc
