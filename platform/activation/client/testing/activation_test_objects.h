// Test objects of the activation unit tests: a class factory and the objects it makes, each
// counting its references, so tests can check that nothing is left behind.
#pragma once

#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"

namespace activation::client::testing {

class CountedObject final : public ComObjectBase<IUnknown> {
 public:
  explicit CountedObject(int* alive) : alive_(alive) { ++*alive_; }

 private:
  ~CountedObject() override { --*alive_; }
  int* alive_;
};

// Lives on the test's stack; refs counts what others hold.
class CountedFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IClassFactory::iid) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ++created;
    auto* object = new CountedObject(&alive);
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    locks += lock ? 1 : -1;
    return S_OK;
  }

  ULONG refs = 1;
  int created = 0;
  int alive = 0;
  int locks = 0;
};

}  // namespace activation::client::testing
