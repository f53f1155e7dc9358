/*
 * Keeps this process's class object registrations in one mutex-guarded list, found by cookie,
 * beside the server count that decides whether the process is stopping. Registering adds an entry
 * and may then give it a gate; activations routed here by the service ask by cookie, while
 * in-process ones search by class. When the count falls to 0 the process is stopping and the
 * entries are suspended; resuming undoes both. A revocation takes the gate out first, then removes
 * the entry.
 */
#include "platform/activation/client/local_class_objects.h"

#include <algorithm>

#include "platform/activation/client/activation.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/marshal.h"

namespace activation::client {

LocalClassObjects& LocalClassObjects::Instance() {
  // Never destroyed: class objects must not be released by static destructors after the
  // apartment has gone.
  static LocalClassObjects* table = new LocalClassObjects();
  return *table;
}

DWORD LocalClassObjects::Add(const CLSID& clsid, IUnknown* object, DWORD context, DWORD flags) {
  std::lock_guard lock(mutex_);
  LocalClassObject e;
  e.cookie = nextCookie_++;
  // After 0x7FFFFFFF the counter reaches 0x80000000 and goes back to 1, so 0 is never a cookie.
  if (nextCookie_ == 0 || nextCookie_ > 0x7FFFFFFF) nextCookie_ = 1;  // cookies travel as positive I4
  e.clsid = clsid;
  e.object = ComPtr<IUnknown>(object);
  e.context = context;
  e.flags = flags;
  e.suspended = (flags & REGCLS_SUSPENDED) != 0;
  entries_.push_back(std::move(e));
  return entries_.back().cookie;
}

ComPtr<IUnknown> LocalClassObjects::Remove(DWORD cookie) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LocalClassObject& e) { return e.cookie == cookie; });
  if (it == entries_.end()) return nullptr;
  // Moved out so that erasing the entry does not release the object under the mutex, which is not
  // recursive: a destructor that called back into the table would deadlock. A gate still in the
  // entry would be released here, so callers use TakeGate first.
  ComPtr<IUnknown> object = std::move(it->object);
  entries_.erase(it);
  return object;
}

std::vector<LocalClassObject> LocalClassObjects::Snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool LocalClassObjects::Contains(DWORD cookie) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const LocalClassObject& e) { return e.cookie == cookie; });
}

Result<ComPtr<IUnknown>> LocalClassObjects::TakeForActivation(DWORD cookie) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const LocalClassObject& e) { return e.cookie == cookie; });
  if (it == entries_.end()) return MakeError(CO_E_SERVER_STOPPING, "the class object has been revoked");
  if (!(it->context & CLSCTX_LOCAL_SERVER))
    return MakeError(CO_E_SERVER_STOPPING, "the class object is not offered to other processes");
  if (stopping_) return MakeError(CO_E_SERVER_STOPPING, "the server process is ending");
  if (it->suspended) return MakeError(CO_E_SERVER_STOPPING, "the class object is suspended");
  if (it->handedOut) return MakeError(CO_E_SERVER_STOPPING, "the single-use class object has been used");
  // Single use is the absence of both bits. Marking it under the same lock as the checks lets only
  // one of two simultaneous activations have the object.
  if ((it->flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) == 0) it->handedOut = true;
  return it->object;
}

// Looser than Offers: suspension and use do not count, so a single-use class object can still
// create after TakeForActivation marked it.
bool LocalClassObjects::Serves(DWORD cookie) const {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const LocalClassObject& e) { return e.cookie == cookie; });
}

bool LocalClassObjects::Offers(DWORD cookie) const {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const LocalClassObject& e) {
    // A single-use registration never passes, even unused, because one of the multiple-use bits is
    // required.
    return e.cookie == cookie && (e.context & CLSCTX_LOCAL_SERVER) && !e.suspended && !e.handedOut &&
           (e.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE)) != 0;
  });
}

void LocalClassObjects::SetGate(DWORD cookie, ComPtr<IUnknown> gate, std::vector<uint8_t> reference) {
  std::lock_guard lock(mutex_);
  for (LocalClassObject& e : entries_) {
    if (e.cookie != cookie) continue;
    e.gate = std::move(gate);
    e.gateReference = std::move(reference);
    return;
  }
}

ComPtr<IUnknown> LocalClassObjects::TakeGate(DWORD cookie) {
  std::lock_guard lock(mutex_);
  for (LocalClassObject& e : entries_) {
    if (e.cookie != cookie) continue;
    e.gateReference.clear();
    return std::move(e.gate);
  }
  return nullptr;
}

ComPtr<IUnknown> LocalClassObjects::FindInProcess(const CLSID& clsid) const {
  std::lock_guard lock(mutex_);
  // Entries stay in registration order, so the first match is the earliest. Suspension and
  // stopping are not consulted.
  for (const LocalClassObject& e : entries_)
    if (e.clsid == clsid && (e.context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return e.object;
  return nullptr;
}

void LocalClassObjects::SetAllSuspended(bool suspended) {
  std::lock_guard lock(mutex_);
  for (LocalClassObject& e : entries_) e.suspended = suspended;
}

ULONG LocalClassObjects::AddRefServerProcess() {
  std::lock_guard lock(mutex_);
  return ++serverCount_;
}

ULONG LocalClassObjects::ReleaseServerProcess(bool* reachedZero) {
  std::lock_guard lock(mutex_);
  *reachedZero = false;
  if (serverCount_ == 0) return 0;
  // Only the step from 1 to 0 stops the process; going from 2 to 1 changes nothing else.
  if (--serverCount_ == 0) {
    stopping_ = true;
    for (LocalClassObject& e : entries_) e.suspended = true;
    *reachedZero = true;
  }
  return serverCount_;
}

bool LocalClassObjects::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void LocalClassObjects::Resume() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  // A used-up single-use registration stays used up, and the server count is left alone.
  for (LocalClassObject& e : entries_) e.suspended = false;
}

void LocalClassObjects::ResetForTesting() {
  std::vector<LocalClassObject> old;
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that the objects are released after the lock is gone.
    old.swap(entries_);
    serverCount_ = 0;
    stopping_ = false;
  }
  // The gates' exports go with their registrations, while the apartment still stands.
  if (CoIsApartmentThread())
    for (const LocalClassObject& e : old)
      if (e.gate) CoDisconnectObject(e.gate.get(), 0);
}

}  // namespace activation::client
