/*
 * Holds running entries in one vector in the order they were added, so a search from the front
 * meets the earliest match first. Add goes through Remove, which keeps at most one entry for a
 * session and cookie together. Find hands out a copy, which stays valid when the table changes
 * later.
 */
#include "platform/activation/service/running_object_table_service.h"

#include <algorithm>

namespace activation::service {

uint32_t RunningTable::Add(SessionId session, const CLSID& clsid, uint32_t cookie) {
  // A cookie registered again gets a new id and moves to the end, behind older entries of its
  // class.
  Remove(session, cookie);
  RunningEntry e;
  e.id = nextId_++;
  if (nextId_ == 0 || nextId_ > 0x7FFFFFFF) nextId_ = 1;  // ids travel as positive I4
  e.session = session;
  e.clsid = clsid;
  e.cookie = cookie;
  entries_.push_back(e);
  return e.id;
}

bool RunningTable::Remove(SessionId session, uint32_t cookie) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const RunningEntry& e) { return e.session == session && e.cookie == cookie; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void RunningTable::RemoveSession(SessionId session) {
  std::erase_if(entries_, [&](const RunningEntry& e) { return e.session == session; });
}

std::optional<RunningEntry> RunningTable::Find(const CLSID& clsid, const std::vector<int32_t>& excluded) const {
  for (const RunningEntry& e : entries_) {
    if (e.clsid != clsid) continue;
    if (std::find(excluded.begin(), excluded.end(), static_cast<int32_t>(e.id)) != excluded.end()) continue;
    return e;
  }
  return std::nullopt;
}

bool RunningTable::HasSession(SessionId session) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const RunningEntry& e) { return e.session == session; });
}

}  // namespace activation::service
