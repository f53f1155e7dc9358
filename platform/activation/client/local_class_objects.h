// LocalClassObjects: the class objects this process registered with CoRegisterClassObject, and
// the process's server count (CoAddRefServerProcess).
//
// This table is what the process offers; the activation service only mirrors it, and the
// process's agent hands class objects out of it. So the table decides, at the moment an
// activation reaches the process, whether it is still served: a revoked, suspended or used-up
// single-use registration, or a process whose server count has fallen to 0, refuses with
// CO_E_SERVER_STOPPING, and the activating client asks the service again.
//
// Not API: internal to platform/activation. Thread safety: guarded by a mutex, because
// CoAddRefServerProcess and CoReleaseServerProcess may be called on any thread; class objects
// are released outside the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/result.h"

namespace activation::client {

struct LocalClassObject {
  DWORD cookie = 0;
  CLSID clsid = GUID_NULL;
  ComPtr<IUnknown> object;
  DWORD context = 0;
  DWORD flags = 0;
  bool suspended = false;
  bool handedOut = false;  // a single-use registration that has served its activation
  // The gate other processes create objects through (a multiple-use registration offered to
  // them), and its standalone reference as the service hands it out; null and empty otherwise.
  ComPtr<IUnknown> gate;
  std::vector<uint8_t> gateReference;
};

class LocalClassObjects {
 public:
  static LocalClassObjects& Instance();

  DWORD Add(const CLSID& clsid, IUnknown* object, DWORD context, DWORD flags);
  // The removed registration's object (to be released by the caller), or null for an unknown
  // cookie.
  ComPtr<IUnknown> Remove(DWORD cookie);
  std::vector<LocalClassObject> Snapshot() const;
  bool Contains(DWORD cookie) const;

  // For an activation that the service routed here: the class object, and a single-use
  // registration is used up. CO_E_SERVER_STOPPING when the registration is gone, not offered to
  // other processes, suspended or used up, or the process is stopping.
  Result<ComPtr<IUnknown>> TakeForActivation(DWORD cookie);
  // Whether a class object handed out earlier may still create objects.
  bool Serves(DWORD cookie) const;
  // Whether the registration would be handed out now (as TakeForActivation, without using a
  // single-use one up): what a registration's gate asks before every object it makes.
  bool Offers(DWORD cookie) const;
  // Gives the registration its gate and the gate's reference.
  void SetGate(DWORD cookie, ComPtr<IUnknown> gate, std::vector<uint8_t> reference);
  // The registration's gate, taken out of the table (null when it has none).
  ComPtr<IUnknown> TakeGate(DWORD cookie);
  // The earliest registration of clsid, for activations inside this process.
  ComPtr<IUnknown> FindInProcess(const CLSID& clsid) const;

  void SetAllSuspended(bool suspended);
  // The server count. Release gives true when it brought the count to 0: the process is then
  // stopping, and every registration is suspended.
  ULONG AddRefServerProcess();
  ULONG ReleaseServerProcess(bool* reachedZero);
  bool stopping() const;
  // Clears the stopping state (CoResumeClassObjects).
  void Resume();

  // Forgets everything (tests).
  void ResetForTesting();

 private:
  mutable std::mutex mutex_;
  std::vector<LocalClassObject> entries_;
  DWORD nextCookie_ = 1;
  ULONG serverCount_ = 0;
  bool stopping_ = false;
};

}  // namespace activation::client
