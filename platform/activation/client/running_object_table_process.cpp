/*
 * Holds the process's registered objects in one mutex-guarded vector, in order of registration, so
 * the first match for a class is the earliest. A strong entry owns one reference and a weak one
 * merely borrows its pointer.
 */
#include "platform/activation/client/running_object_table_process.h"

#include <algorithm>

namespace activation::client {

LocalRunningObjects& LocalRunningObjects::Instance() {
  // Never destroyed, like the class objects' table.
  static LocalRunningObjects* table = new LocalRunningObjects();
  return *table;
}

DWORD LocalRunningObjects::Add(IUnknown* object, const CLSID& clsid, bool strong) {
  if (strong) object->AddRef();
  std::lock_guard lock(mutex_);
  LocalRunningObject e;
  e.cookie = nextCookie_++;
  // After 0x7FFFFFFF comes 1, so 0 is not issued on wrapping.
  if (nextCookie_ == 0 || nextCookie_ > 0x7FFFFFFF) nextCookie_ = 1;  // cookies travel as positive I4
  e.clsid = clsid;
  e.object = object;
  e.strong = strong;
  entries_.push_back(e);
  return e.cookie;
}

// A strong entry's reference passes to the caller, who must release it, outside this lock.
std::optional<LocalRunningObject> LocalRunningObjects::Remove(DWORD cookie) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LocalRunningObject& e) { return e.cookie == cookie; });
  if (it == entries_.end()) return std::nullopt;
  LocalRunningObject removed = *it;
  entries_.erase(it);
  return removed;
}

ComPtr<IUnknown> LocalRunningObjects::Get(DWORD cookie) const {
  std::lock_guard lock(mutex_);
  // The reference is taken under the lock, before a concurrent Remove could lead to the entry's
  // release.
  for (const LocalRunningObject& e : entries_)
    if (e.cookie == cookie) return ComPtr<IUnknown>(e.object);
  return nullptr;
}

ComPtr<IUnknown> LocalRunningObjects::FindEarliest(const CLSID& clsid) const {
  std::lock_guard lock(mutex_);
  for (const LocalRunningObject& e : entries_)
    if (e.clsid == clsid) return ComPtr<IUnknown>(e.object);
  return nullptr;
}

std::vector<LocalRunningObject> LocalRunningObjects::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void LocalRunningObjects::ResetForTesting() {
  std::vector<LocalRunningObject> old;
  {
    std::lock_guard lock(mutex_);
    // Emptied first, so that a destructor run by Release can call Remove without meeting a held
    // mutex.
    old.swap(entries_);
  }
  for (const LocalRunningObject& e : old)
    if (e.strong) e.object->Release();
}

}  // namespace activation::client
