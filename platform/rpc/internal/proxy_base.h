// Building blocks of the hand-written marshalers: a proxy base that forwards IUnknown to its
// ProxyManager, and a marshaler template that pairs a proxy class with its static stub.
#pragma once

#include <memory>

#include "platform/rpc/internal/interface_marshaler.h"
#include "platform/rpc/internal/outgoing_call.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {

template <class I>
class ProxyBase : public I, public InterfaceProxy {
 public:
  explicit ProxyBase(ProxyManager* manager) : manager_(manager) {}
  void* InterfacePointer() override { return static_cast<I*>(this); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return manager_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return manager_->AddRef(); }
  ULONG Release() override { return manager_->Release(); }

 protected:
  ProxyManager* manager_;
};

// Proxy must derive from ProxyBase<I> and have
//   static HRESULT Serve(I* itf, uint16_t method, ValueReader& in, ValueWriter& out);
template <class I, class Proxy>
class HandWrittenMarshaler final : public InterfaceMarshaler {
 public:
  const IID& iid() const override { return I::iid; }
  std::unique_ptr<InterfaceProxy> CreateProxy(ProxyManager* manager) const override {
    return std::make_unique<Proxy>(manager);
  }
  HRESULT Serve(void* itf, uint16_t method, ValueReader& in, ValueWriter& out) const override {
    return Proxy::Serve(static_cast<I*>(itf), method, in, out);
  }
};

// Reads one result; a missing or mistyped result turns a success into RPC_E_INVALID_DATA.
#define RPC_READ_RESULT(hr, expr)           \
  do {                                      \
    HRESULT rpc_read_hr_ = (expr);          \
    if (FAILED(rpc_read_hr_)) {             \
      return FAILED(hr) ? hr : rpc_read_hr_; \
    }                                       \
  } while (0)

}  // namespace rpc
