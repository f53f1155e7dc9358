// TObject and TComponent: the ownership tree of the GUI layer.
//
// A component with an owner is freed by that owner: when the owner is destroyed it frees its
// components, the last one inserted first. A component freed earlier takes itself out of its
// owner's list. Components with an owner must therefore be allocated with new; one without an
// owner belongs to whoever made it.
//
// Threads: the whole tree belongs to the GUI thread (the apartment's main thread).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/exception.h"

class QObject;

class TObject {
 public:
  virtual ~TObject() = default;
};

// The handler of a plain event (OnClick, OnCreate, OnChange); Sender is the component whose
// event it is.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A design that does not fit its form's code: a missing component or handler, a component of
// another kind, an unknown event, a duplicate name.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

// An operation that the component's state does not allow ("Cannot make a visible window modal").
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};

class TComponent : public TObject {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Names compare without regard to letter case; two components of one owner cannot share a
  // non-empty name (EComponentError).
  void SetName(std::string name);

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
  // The owned component with this name, or nullptr.
  TComponent* FindComponent(std::string_view name) const;

  // Takes ownership of component (which must have no owner yet) / gives it up without freeing.
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);
  // Frees every owned component, the last inserted first, each after its BeforeDestruction.
  void DestroyComponents();

  // Runs when an owner is about to free this component, while every derived part still exists.
  virtual void BeforeDestruction() {}

  // The Qt object that carries this component's design settings (its widget or action), or
  // nullptr for a component that has none.
  virtual QObject* DesignObject() const { return nullptr; }
  // The storage of the plain event eventName ("OnClick"), so that a form can bind the handler
  // that its design names; nullptr when the component has no such event.
  virtual TNotifyEvent* NotifyEvent(std::string_view eventName);

 private:
  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
};

// Letter-case-blind comparison of ASCII names, as component and handler names compare.
bool SameName(std::string_view a, std::string_view b);
