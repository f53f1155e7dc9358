/*
 * Keeps a process-wide list of running objects by class, guarded by one mutex. Registering hands
 * out a cookie, which is the only way to revoke the entry later; lookup goes by CLSID and returns
 * the earliest registration still present.
 */
#include "platform/com/running_object_table.h"

#include <mutex>
#include <vector>

namespace {

struct Entry {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // a reference is held only for strong registrations
  bool strong;
};

struct Table {
  std::mutex mutex;
  std::vector<Entry> entries;
  DWORD nextCookie = 1;
};

Table& TheTable() {
  static Table table;
  return table;
}

}  // namespace

HRESULT RegisterActiveObject(IUnknown* punk, REFCLSID rclsid, DWORD dwFlags, DWORD* pdwRegister) {
  if (!punk || !pdwRegister) return E_INVALIDARG;
  bool strong = (dwFlags & ACTIVEOBJECT_WEAK) == 0;
  // A weak entry holds no reference, so its owner must revoke it before the object dies.
  if (strong) punk->AddRef();
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  DWORD cookie = table.nextCookie++;
  // After cookie 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is never handed out.
  if (table.nextCookie == 0) table.nextCookie = 1;
  table.entries.push_back({cookie, rclsid, punk, strong});
  *pdwRegister = cookie;
  return S_OK;
}

HRESULT RevokeActiveObject(DWORD dwRegister, void*) {
  IUnknown* release = nullptr;
  {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.begin();
    for (; it != table.entries.end(); ++it)
      if (it->cookie == dwRegister) break;
    if (it == table.entries.end()) return E_INVALIDARG;
    if (it->strong) release = it->object;
    table.entries.erase(it);
  }
  // Released outside the lock: the object's destruction may revoke other entries.
  if (release) release->Release();
  return S_OK;
}

HRESULT GetActiveObject(REFCLSID rclsid, void*, IUnknown** ppunk) {
  if (!ppunk) return E_POINTER;
  *ppunk = nullptr;
  Table& table = TheTable();
  std::lock_guard lock(table.mutex);
  for (const auto& entry : table.entries) {
    if (entry.clsid == rclsid) {
      // The caller's reference is taken under the lock, so a concurrent revoke cannot drop the
      // last one first.
      entry.object->AddRef();
      *ppunk = entry.object;
      return S_OK;
    }
  }
  return MK_E_UNAVAILABLE;
}
