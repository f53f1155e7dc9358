// The process's marshalers by interface id: the standard ones (IUnknown is the proxy manager
// itself; IDispatch, IClassFactory, ISupportErrorInfo and the connection-point interfaces are
// hand-written), and those made from type information for dual and oleautomation interfaces.
//
// Where type information comes from, in order:
//   - libraries registered for marshaling in this process (RegisterMarshalTypeLib);
//   - on the exporting side, the object itself (IProvideClassInfo, IDispatch::GetTypeInfo);
//   - on the importing side, the registered library named in the object reference
//     (LoadRegTypeLib), and when that fails the exporter's copy (RemGetTypeLib, loaded with
//     LoadTypeLibFromMemory).
// Thread: the apartment's (the tables have a lock only so that tests with several threads stay
// sound).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/interface_marshaler.h"
#include "platform/rpc/object_ref.h"

namespace rpc {

using MarshalerPtr = std::shared_ptr<const InterfaceMarshaler>;

MarshalerPtr FindStandardMarshaler(REFIID iid);
// The exporting side's marshaler for an interface of `object`.
Result<MarshalerPtr> MarshalerForExport(REFIID iid, IUnknown* object);
// The importing side's; fetchImage asks the exporter for its library's bytes.
Result<MarshalerPtr> MarshalerForImport(REFIID iid, const ObjectRef& ref,
                                        const std::function<Result<std::vector<uint8_t>>()>& fetchImage);

// The description of a type from the libraries registered for marshaling, or null.
ComPtr<ITypeInfo> RegisteredTypeInfo(REFGUID guid);

// Makes a library's interfaces known to the marshaler in this process.
void RegisterMarshalTypeLib(ITypeLib* library);
void UnregisterMarshalTypeLibs();

// The bytes of the library that holds the description of iid, for RemGetTypeLib.
Result<std::vector<uint8_t>> TypeLibImageFor(const InterfaceMarshaler& marshaler);

// The library id and version of the library that holds typeInfo (zeros when unknown).
void LibraryOf(ITypeInfo* typeInfo, GUID* libId, uint16_t* major, uint16_t* minor);

}  // namespace rpc
