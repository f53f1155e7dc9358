// Test support: an IDispatch object that counts its references and answers its value property
// (DISPID_VALUE, DISPATCH_PROPERTYGET) with a fixed variant. It lives on the test's stack; a test
// ends by checking refs() is back to where it started, which proves nothing kept a reference.
#pragma once

#include "platform/automation/dispatch.h"

class TestDispatch final : public IDispatch {
 public:
  TestDispatch() { VariantInit(&value_); }
  ~TestDispatch() { VariantClear(&value_); }
  TestDispatch(const TestDispatch&) = delete;
  TestDispatch& operator=(const TestDispatch&) = delete;

  // Takes a copy of v as the value property; VT_EMPTY (the default) means "no value property".
  void SetValue(const VARIANT& v) { VariantCopy(&value_, &v); }
  ULONG refs() const { return refs_; }
  int valueReads() const { return valueReads_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || value_.vt == VT_EMPTY) return DISP_E_MEMBERNOTFOUND;
    ++valueReads_;
    return result ? VariantCopy(result, &value_) : S_OK;
  }

 private:
  ULONG refs_ = 1;  // the test's own reference
  int valueReads_ = 0;
  VARIANT value_;
};

// An IUnknown that is not a dispatch object.
class TestUnknown final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  ULONG refs() const { return refs_; }

 private:
  ULONG refs_ = 1;
};
