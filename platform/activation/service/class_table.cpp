/*
 * Keeps the registrations in one vector in the order they were added, and finds them by scanning
 * it from the front. Add and Remove know an entry by its session and cookie, whereas
 * SetClassObject, ClassObject and the exclusion list of Take use the id that Add returned.
 * SetSuspended and Take change the flags that decide whether an entry is offered; Offers reads the
 * same flags and changes nothing.
 */
#include "platform/activation/service/class_table.h"

#include <algorithm>

namespace activation::service {

namespace {

bool Excluded(const std::vector<int32_t>& excluded, uint32_t id) {
  // Ids stay within 1 to 0x7FFFFFFF, so the cast keeps their value.
  return std::find(excluded.begin(), excluded.end(), static_cast<int32_t>(id)) != excluded.end();
}

bool Offered(const ClassRegistration& r) { return !r.suspended && !r.handedOut; }

}  // namespace

uint32_t ClassTable::Add(SessionId session, const CLSID& clsid, uint32_t cookie, bool singleUse, bool suspended) {
  // Replacing makes a fresh entry: it has a new id, goes to the end of the order, and carries over
  // neither the handed-out mark nor the class object of the old one.
  Remove(session, cookie);
  ClassRegistration r;
  r.id = nextId_++;
  if (nextId_ == 0 || nextId_ > 0x7FFFFFFF) nextId_ = 1;  // ids travel as positive I4
  r.session = session;
  r.clsid = clsid;
  r.cookie = cookie;
  r.singleUse = singleUse;
  r.suspended = suspended;
  entries_.push_back(r);
  return r.id;
}

void ClassTable::SetClassObject(uint32_t id, std::vector<uint8_t> reference) {
  for (ClassRegistration& r : entries_)
    if (r.id == id) r.classObject = std::move(reference);
}

std::vector<uint8_t> ClassTable::ClassObject(uint32_t id) const {
  for (const ClassRegistration& r : entries_)
    if (r.id == id) return r.classObject;
  return {};
}

bool ClassTable::Remove(SessionId session, uint32_t cookie) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ClassRegistration& r) { return r.session == session && r.cookie == cookie; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

void ClassTable::SetSuspended(SessionId session, bool suspended) {
  for (ClassRegistration& r : entries_)
    if (r.session == session) r.suspended = suspended;
}

void ClassTable::RemoveSession(SessionId session) {
  std::erase_if(entries_, [&](const ClassRegistration& r) { return r.session == session; });
}

std::optional<ClassRegistration> ClassTable::Take(const CLSID& clsid, const std::vector<int32_t>& excluded) {
  for (ClassRegistration& r : entries_) {
    if (r.clsid != clsid || !Offered(r) || Excluded(excluded, r.id)) continue;
    // Marked rather than erased: the entry still counts for HasSession and ClassesOf, and Remove
    // still finds it by its cookie.
    if (r.singleUse) r.handedOut = true;
    return r;
  }
  return std::nullopt;
}

bool ClassTable::Offers(const CLSID& clsid) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const ClassRegistration& r) { return r.clsid == clsid && Offered(r); });
}

bool ClassTable::HasSession(SessionId session) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const ClassRegistration& r) { return r.session == session; });
}

std::vector<CLSID> ClassTable::ClassesOf(SessionId session) const {
  std::vector<CLSID> classes;
  for (const ClassRegistration& r : entries_)
    if (r.session == session && std::find(classes.begin(), classes.end(), r.clsid) == classes.end())
      classes.push_back(r.clsid);
  return classes;
}

}  // namespace activation::service
