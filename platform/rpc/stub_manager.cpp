/*
 * Keeps, for one object, a table of its exported interfaces, filled on first request, and a count
 * of references for each connection. A connection's entry goes away when its count reaches zero,
 * so a connection without an entry holds none.
 */
#include "platform/rpc/internal/stub_manager.h"

#include "platform/rpc/internal/marshaler_registry.h"

namespace rpc {

// A failed lookup stores nothing, so the next request for the same iid asks the object again.
Result<const ExportedInterface*> StubManager::Interface(REFIID iid) {
  auto it = interfaces_.find(iid);
  if (it != interfaces_.end()) return &it->second;
  void* p = nullptr;
  HRESULT hr = identity_->QueryInterface(iid, &p);
  if (FAILED(hr) || !p) return MakeError(E_NOINTERFACE, "the object does not answer " + GuidToString(iid));
  ExportedInterface entry;
  // Attach takes over the reference QueryInterface added, so the error return below releases it.
  entry.pointer = ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(p));
  Result<MarshalerPtr> marshaler = MarshalerForExport(iid, identity_.get());
  if (!marshaler) return marshaler.error();
  entry.marshaler = marshaler.value();
  LibraryOf(entry.marshaler->typeInfo(), &entry.libId, &entry.libMajor, &entry.libMinor);
  // Looking for type information may have asked the object, which may have changed the table.
  auto [pos, inserted] = interfaces_.emplace(iid, std::move(entry));
  // If the iid was added meanwhile, emplace keeps that entry and drops the new one; pos points to
  // the kept one.
  return &pos->second;
}

uint32_t StubManager::RefsOf(const Connection* c) const {
  auto it = refs_.find(c);
  return it == refs_.end() ? 0 : it->second;
}

uint32_t StubManager::DropRefs(const Connection* c, uint32_t n) {
  auto it = refs_.find(c);
  if (it == refs_.end()) return 0;
  // Takes no more than is held: with 3 held, a request for 5 takes 3, erases the entry and returns
  // 3.
  uint32_t taken = n < it->second ? n : it->second;
  it->second -= taken;
  if (it->second == 0) refs_.erase(it);
  return taken;
}

uint32_t StubManager::DropAllRefs(const Connection* c) {
  auto it = refs_.find(c);
  if (it == refs_.end()) return 0;
  uint32_t n = it->second;
  refs_.erase(it);
  return n;
}

uint64_t StubManager::TotalRefs() const {
  uint64_t total = 0;
  for (const auto& [c, n] : refs_) total += n;
  return total;
}

}  // namespace rpc
