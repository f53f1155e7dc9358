// RunningTable: the service's running object table, on the service's side of the socket; each
// client keeps its own registrations in client/running_object_table_process.h.
//
// An entry names the registering session (one client process), the class and the cookie by which
// that process knows the object. The table holds no reference to the object, so every entry is
// weak as far as the service goes (a strong registration is held by the registering process
// itself); entries of a session go when the session does. Lookups give the earliest entry.
//
// Not API: internal to platform/activation. Thread: the service's apartment.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/activation/service/class_table.h"
#include "platform/com/guid.h"

namespace activation::service {

struct RunningEntry {
  uint32_t id = 0;  // unique for the service's life, never 0
  SessionId session = 0;
  CLSID clsid = GUID_NULL;
  uint32_t cookie = 0;
};

class RunningTable {
 public:
  // Adds an entry, or replaces the one the session had under that cookie.
  uint32_t Add(SessionId session, const CLSID& clsid, uint32_t cookie);
  bool Remove(SessionId session, uint32_t cookie);
  void RemoveSession(SessionId session);
  // The earliest entry of clsid whose id is not in excluded.
  std::optional<RunningEntry> Find(const CLSID& clsid, const std::vector<int32_t>& excluded) const;

  size_t size() const { return entries_.size(); }
  bool HasSession(SessionId session) const;

 private:
  std::vector<RunningEntry> entries_;
  uint32_t nextId_ = 1;
};

}  // namespace activation::service
