// NoObjects: an object-reference context for tests of values that carry no object: it writes
// and reads only null references.
#pragma once

#include "platform/rpc/internal/value_codec.h"

namespace rpc::testing {

class NoObjects final : public ObjectMarshalContext {
 public:
  HRESULT WriteObject(WireWriter* w, IUnknown* p, REFIID) override {
    if (p) return E_NOTIMPL;
    w->U8(0);
    return S_OK;
  }
  HRESULT ReadObject(WireReader* r, REFIID, void** out) override {
    *out = nullptr;
    uint8_t present = 1;
    return r->U8(&present) && present == 0 ? S_OK : RPC_E_INVALID_DATA;
  }
};

}  // namespace rpc::testing
