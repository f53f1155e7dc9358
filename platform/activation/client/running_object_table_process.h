// LocalRunningObjects: this process's registrations in the running object table, kept on the
// client side of the service's socket (service/running_object_table_service.h is the other side).
//
// This table is the source of truth for the process's running objects; the activation service
// mirrors it, and the process's agent hands objects out of it. A weak registration
// (ACTIVEOBJECT_WEAK) holds no reference: the object must revoke it before it is destroyed, as
// the objects of this system do in their destruction step. A strong one holds a reference until
// it is revoked.
//
// Not API: internal to platform/activation. Thread safety: guarded by a mutex; references are
// released outside it.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/com/com_ptr.h"

namespace activation::client {

struct LocalRunningObject {
  DWORD cookie = 0;
  CLSID clsid = GUID_NULL;
  IUnknown* object = nullptr;  // a reference is held only when strong
  bool strong = false;
};

class LocalRunningObjects {
 public:
  static LocalRunningObjects& Instance();

  DWORD Add(IUnknown* object, const CLSID& clsid, bool strong);
  // The removed entry (a strong one's reference passes to the caller); nullopt for an unknown
  // cookie.
  std::optional<LocalRunningObject> Remove(DWORD cookie);
  // The object of an entry, with a reference added; null when there is no such entry.
  ComPtr<IUnknown> Get(DWORD cookie) const;
  // The earliest entry of clsid, with a reference added.
  ComPtr<IUnknown> FindEarliest(const CLSID& clsid) const;
  std::vector<LocalRunningObject> Snapshot() const;

  void ResetForTesting();

 private:
  mutable std::mutex mutex_;
  std::vector<LocalRunningObject> entries_;
  DWORD nextCookie_ = 1;
};

}  // namespace activation::client
