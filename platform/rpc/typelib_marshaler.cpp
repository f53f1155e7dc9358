#include "platform/rpc/typelib_marshaler.h"

namespace rpc {

Result<MarshalerPtr> CreateTypeLibMarshaler(ITypeInfo*) {
  return MakeError(E_NOTIMPL, "not yet");
}

}  // namespace rpc
