// The objects a client process exports for the activation service and for other processes.
//
// ProcessAgent answers, for the activations that the service routes to this process, out of the
// process's own tables (LocalClassObjects, LocalRunningObjects): a new object of a registered
// class, the class object itself (behind a ClassObjectGate), or a registered running object. It
// also receives the service's completions of pending requests and its notice that it ends on
// purpose. The service hands the agent's reference to other clients, who call it directly, so
// the objects they get name this process and their calls never pass through the service.
//
// Lifeline is an object only the service holds: when its last reference goes, the service has
// let go of this process (its session ended, or the connection to it did).
//
// Not API: internal to platform/activation. Thread: the apartment's.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/activation/protocol/dispatch_object.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"

namespace activation::client {

class ProcessAgent final : public protocol::DispatchObject {
 public:
  struct Handlers {
    // Complete(request, result, found, description) from the service.
    std::function<void(int32_t request, HRESULT result, const VARIANT& found, const std::string& description)> complete;
    std::function<void()> serviceEnding;
  };
  explicit ProcessAgent(Handlers handlers);

 protected:
  HRESULT Call(DISPID member, const protocol::DispArgs& args, VARIANT* result) override;

 private:
  Handlers handlers_;
};

// The class object as other processes see it: it creates objects only while the registration it
// stands for is in place and the process is not stopping (CO_E_SERVER_STOPPING otherwise), so a
// client racing with the server's end learns it at once and activates again.
//
// Handed out by GetClassObject, it serves while the registration stands (Serves). A
// registration's own gate, whose reference the service hands to activating clients, is stricter
// (offeredOnly): it creates an object only while the agent would, so it refuses a suspended
// registration too (Offers), and an activation through it is the agent's CreateInstance in one
// call.
class ClassObjectGate final : public ComObjectBase<IClassFactory> {
 public:
  ClassObjectGate(DWORD cookie, ComPtr<IClassFactory> factory, bool offeredOnly = false);

  // IClassFactory
  HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL fLock) override;

 private:
  ~ClassObjectGate() override = default;
  DWORD cookie_;
  ComPtr<IClassFactory> factory_;
  bool offeredOnly_;
};

class Lifeline final : public ComObjectBase<IUnknown> {
 public:
  explicit Lifeline(std::function<void()> onGone) : onGone_(std::move(onGone)) {}

 private:
  // The last reference is gone: tells whoever waits for that.
  ~Lifeline() override;
  std::function<void()> onGone_;
};

}  // namespace activation::client
