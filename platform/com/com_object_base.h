// ComObjectBase: the reference count and QueryInterface of a small COM object, written once.
//
// A small object (an enumerator, an event sink, error information, a class object) derives from
// ComObjectBase<I1, I2, ...> and implements only its interfaces' own methods:
//
//   class TEnumThings final : public ComObjectBase<IEnumThings> { ... };
//
// Reference count. The object is made with one reference, held by its maker (adopt it with
// ComPtr<...>::Attach or hand it out as an out parameter). AddRef and Release return the new
// count; the Release that reaches zero deletes the object, so the destructor is protected or
// private in the derived class. The count of ComObjectBase belongs to the object's apartment
// thread and is not atomic (inside an apartment no atomics are needed);
// SharedComObjectBase<...> counts atomically for an object that may be released on any thread.
//
// QueryInterface table. The object answers, with S_OK and a new reference:
//   - IUnknown with the first listed interface's pointer, always the same one: the object's
//     identity, so two references to one object compare equal as IUnknown;
//   - each listed interface's iid with that interface, the first listed one when two share it;
//   - whatever QueryOther answers: an interface a listed one derives from, or one known only at
//     run time, such as the event interface a sink stands for.
// Everything else gives E_NOINTERFACE with a null pointer; a null ppv gives E_POINTER.
//
// Threads: as the count says. QueryOther is called on the thread of the question.
#pragma once

#include <atomic>

#include "platform/com/unknown.h"

// The counting of a small object. Apartment: one thread uses the object. Shared: any thread may.
struct ApartmentCount {
  ULONG value = 1;
  ULONG Increment() { return ++value; }
  ULONG Decrement() { return --value; }
  ULONG Value() const { return value; }
};
struct SharedCount {
  std::atomic<ULONG> value{1};
  ULONG Increment() { return value.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Decrement() { return value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ULONG Value() const { return value.load(); }
};

template <class Count, class First, class... Rest>
class ComObjectBaseT : public First, public Rest... {
 public:
  ComObjectBaseT(const ComObjectBaseT&) = delete;
  ComObjectBaseT& operator=(const ComObjectBaseT&) = delete;

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) final {
    if (!ppv) return E_POINTER;
    *ppv = Find(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() final { return count_.Increment(); }
  ULONG Release() final {
    const ULONG left = count_.Decrement();
    if (left == 0) delete this;
    return left;
  }

  // The object's identity: the IUnknown that QueryInterface answers. No reference is added.
  IUnknown* Identity() { return static_cast<First*>(this); }
  // The references held now (for tests and checks; another thread may change a shared count).
  ULONG RefCount() const { return count_.Value(); }

 protected:
  ComObjectBaseT() = default;
  virtual ~ComObjectBaseT() = default;

  // An interface the table does not list (no reference added), or null. The default has none.
  virtual void* QueryOther(REFIID) { return nullptr; }

 private:
  void* Find(REFIID riid) {
    if (riid == IID_IUnknown) return Identity();
    void* found = Match<First>(riid);
    ((found = found ? found : Match<Rest>(riid)), ...);
    return found ? found : QueryOther(riid);
  }
  template <class I>
  void* Match(REFIID riid) {
    return riid == I::iid ? static_cast<void*>(static_cast<I*>(this)) : nullptr;
  }

  Count count_;
};

template <class... Interfaces>
using ComObjectBase = ComObjectBaseT<ApartmentCount, Interfaces...>;
template <class... Interfaces>
using SharedComObjectBase = ComObjectBaseT<SharedCount, Interfaces...>;
