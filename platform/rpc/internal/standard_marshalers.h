// The hand-written marshalers of the standard interfaces other than IDispatch: ISupportErrorInfo,
// IClassFactory, IConnectionPointContainer, IConnectionPoint, IEnumConnections and
// IEnumConnectionPoints (docs/wire-protocol.md, "Other standard interfaces").
#pragma once

#include "platform/rpc/internal/marshaler_registry.h"

namespace rpc {

MarshalerPtr MakeSupportErrorInfoMarshaler();
MarshalerPtr MakeClassFactoryMarshaler();
MarshalerPtr MakeConnectionPointContainerMarshaler();
MarshalerPtr MakeConnectionPointMarshaler();
MarshalerPtr MakeEnumConnectionsMarshaler();
MarshalerPtr MakeEnumConnectionPointsMarshaler();

}  // namespace rpc
