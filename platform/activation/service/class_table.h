// ClassTable: the service's table of the class objects that client processes offer.
//
// A registration names the offering session (one client process), the class, the cookie by which
// that process knows its class object, whether it serves one activation only, and whether it is
// suspended. Registrations are taken in the order they were made; the table never holds the
// class object itself (the offering process's agent hands it out).
//
// Not API: internal to platform/activation. Thread: the service's apartment.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/com/guid.h"

namespace activation::service {

using SessionId = uint64_t;

struct ClassRegistration {
  uint32_t id = 0;  // unique for the service's life, never 0
  SessionId session = 0;
  CLSID clsid = GUID_NULL;
  uint32_t cookie = 0;
  bool singleUse = false;
  bool suspended = false;
  bool handedOut = false;  // a single-use registration that has served its activation
  // The standalone reference of the offering process's class-object gate, through which a
  // client creates objects with one call; empty when the process gave none (a single-use
  // registration, or a process that does not send it).
  std::vector<uint8_t> classObject;
};

class ClassTable {
 public:
  // Adds a registration, or replaces the one the session had under that cookie (a client that
  // replays its registrations after a reconnect).
  uint32_t Add(SessionId session, const CLSID& clsid, uint32_t cookie, bool singleUse, bool suspended);
  // Gives registration id the reference of its class-object gate.
  void SetClassObject(uint32_t id, std::vector<uint8_t> reference);
  // The gate's reference of registration id; empty when it has none or is gone.
  std::vector<uint8_t> ClassObject(uint32_t id) const;
  // False when the session has no registration with that cookie.
  bool Remove(SessionId session, uint32_t cookie);
  // Suspends or resumes every registration of the session.
  void SetSuspended(SessionId session, bool suspended);
  void RemoveSession(SessionId session);

  // The earliest registration of clsid that is offered (not suspended, not handed out) and whose
  // id is not in excluded; a single-use one is marked handed out.
  std::optional<ClassRegistration> Take(const CLSID& clsid, const std::vector<int32_t>& excluded);
  // Whether Take would find one, without excluding anything.
  bool Offers(const CLSID& clsid) const;

  size_t size() const { return entries_.size(); }
  bool HasSession(SessionId session) const;
  // The classes the session has registrations of, each once.
  std::vector<CLSID> ClassesOf(SessionId session) const;

 private:
  std::vector<ClassRegistration> entries_;
  uint32_t nextId_ = 1;
};

}  // namespace activation::service
