// StubManager: one exported object in the apartment's export table — its identity, the
// interfaces asked for so far with their marshalers, and the references that each connection's
// peer holds on it (docs/wire-protocol.md, "Remote reference counting").
//
// Owned by the ObjectExporter. It holds the object alive while any peer or marshal hold has a
// reference. A call being served keeps its own reference to the interface, so the stub manager
// may go (all references released, CoDisconnectObject) while a call on it is still running.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "platform/com/com_ptr.h"
#include "platform/com/result.h"
#include "platform/rpc/internal/interface_marshaler.h"

namespace rpc {

class Connection;

struct ExportedInterface {
  ComPtr<IUnknown> pointer;  // the object's interface pointer for iid (held as IUnknown)
  std::shared_ptr<const InterfaceMarshaler> marshaler;
  GUID libId = GUID_NULL;
  uint16_t libMajor = 0;
  uint16_t libMinor = 0;
};

class StubManager {
 public:
  StubManager(uint64_t id, ComPtr<IUnknown> identity) : id_(id), identity_(std::move(identity)) {}

  uint64_t id() const { return id_; }
  IUnknown* identity() const { return identity_.get(); }

  // The interface with its marshaler, asked of the object the first time.
  Result<const ExportedInterface*> Interface(REFIID iid);

  uint32_t RefsOf(const Connection* c) const;
  void AddRefs(const Connection* c, uint32_t n) { refs_[c] += n; }
  // Takes back up to n references of c; gives how many were taken.
  uint32_t DropRefs(const Connection* c, uint32_t n);
  uint32_t DropAllRefs(const Connection* c);
  uint64_t TotalRefs() const;
  uint32_t holds() const { return holds_; }
  void AddHold() { ++holds_; }
  void DropHold() {
    if (holds_) --holds_;
  }
  bool Unused() const { return holds_ == 0 && TotalRefs() == 0; }

 private:
  uint64_t id_;
  ComPtr<IUnknown> identity_;
  std::map<IID, ExportedInterface> interfaces_;
  std::unordered_map<const Connection*, uint32_t> refs_;
  uint32_t holds_ = 0;
};

}  // namespace rpc
