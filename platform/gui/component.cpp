/*
 * Keeps the ownership tree consistent from both ends: an owner's list and each component's owner_
 * change together. Names are checked on insertion and on renaming, both through FindComponent.
 * Destruction frees the children first and then leaves the owner's list.
 */
#include "platform/gui/component.h"

#include <algorithm>
#include <cctype>

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 may have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

TComponent::TComponent(TComponent* owner) {
  // The name is still empty here, so the duplicate check cannot throw.
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Derived parts of this object are already gone here; a class whose children need them must call
  // DestroyComponents in its own destructor.
  DestroyComponents();
  if (owner_) owner_->RemoveComponent(this);
}

void TComponent::SetName(std::string name) {
  if (!name.empty() && owner_) {
    TComponent* other = owner_->FindComponent(name);
    // Finding itself is allowed, so "edit1" can be renamed "Edit1".
    if (other && other != this) throw EComponentError("A component named " + name + " already exists");
  }
  name_ = std::move(name);
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameName(c->name_, name)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* component) {
  if (component->owner_) component->owner_->RemoveComponent(component);
  if (!component->name_.empty() && FindComponent(component->name_))
    throw EComponentError("A component named " + component->name_ + " already exists");
  component->owner_ = this;
  components_.push_back(component);
}

void TComponent::RemoveComponent(TComponent* component) {
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it == components_.end()) return;
  components_.erase(it);
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* last = components_.back();
    last->BeforeDestruction();
    // BeforeDestruction may have freed components; the last one is looked up again.
    if (components_.empty() || components_.back() != last) continue;
    components_.pop_back();
    // With no owner set, the destructor does not search this list again.
    last->owner_ = nullptr;
    delete last;
  }
}

TNotifyEvent* TComponent::NotifyEvent(std::string_view) { return nullptr; }
