/*
 * Implements error information objects and the per-thread slot that holds the current one. A
 * writer fills an object through ICreateErrorInfo, SetErrorInfo puts it in the slot with a
 * reference of its own, and GetErrorInfo moves that reference to the caller. ReadErrorInfo and
 * SetErrorInfoFields wrap this path for callers that work with plain UTF-8 fields.
 */
#include "platform/automation/error_info.h"

#include <new>

#include "platform/com/com_object_base.h"

namespace {

// One object serves both the writer's ICreateErrorInfo and the reader's IErrorInfo, as on the
// original platform. Its reference count is shared (atomic) because error information may be
// handed to another thread's SetErrorInfo.
class ErrorInfoObject final : public SharedComObjectBase<IErrorInfo, ICreateErrorInfo> {
 public:
  // IErrorInfo
  HRESULT GetGUID(GUID* p) override {
    if (!p) return E_POINTER;
    *p = guid_;
    return S_OK;
  }
  HRESULT GetSource(BSTR* p) override { return CopyOut(source_, p); }
  HRESULT GetDescription(BSTR* p) override { return CopyOut(description_, p); }
  HRESULT GetHelpFile(BSTR* p) override { return CopyOut(helpFile_, p); }
  HRESULT GetHelpContext(DWORD* p) override {
    if (!p) return E_POINTER;
    *p = helpContext_;
    return S_OK;
  }

  // ICreateErrorInfo
  HRESULT SetGUID(REFGUID g) override {
    guid_ = g;
    return S_OK;
  }
  HRESULT SetSource(LPCOLESTR s) override { return CopyIn(s, &source_); }
  HRESULT SetDescription(LPCOLESTR s) override { return CopyIn(s, &description_); }
  HRESULT SetHelpFile(LPCOLESTR s) override { return CopyIn(s, &helpFile_); }
  HRESULT SetHelpContext(DWORD c) override {
    helpContext_ = c;
    return S_OK;
  }

 private:
  ~ErrorInfoObject() override = default;

  static HRESULT CopyOut(const std::u16string& value, BSTR* out) {
    if (!out) return E_POINTER;
    *out = AllocBstr(value);
    return S_OK;
  }
  // Null clears the field, so a reader cannot tell text set to null from empty text.
  static HRESULT CopyIn(LPCOLESTR s, std::u16string* field) {
    *field = s ? std::u16string(s) : std::u16string();
    return S_OK;
  }

  GUID guid_ = GUID_NULL;
  std::u16string source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// Holds one counted reference, or null. A raw pointer releases nothing by itself, hence the
// releaser below.
thread_local IErrorInfo* t_currentErrorInfo = nullptr;

// Releases the thread's error information when the thread ends.
struct CurrentErrorInfoReleaser {
  ~CurrentErrorInfoReleaser() {
    if (t_currentErrorInfo) {
      t_currentErrorInfo->Release();
      t_currentErrorInfo = nullptr;
    }
  }
};
thread_local CurrentErrorInfoReleaser t_releaser;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** pp) {
  if (!pp) return E_POINTER;
  auto* object = new (std::nothrow) ErrorInfoObject();
  if (!object) {
    *pp = nullptr;
    return E_OUTOFMEMORY;
  }
  *pp = object;
  return S_OK;
}

HRESULT SetErrorInfo(ULONG, IErrorInfo* info) {
  (void)&t_releaser;  // make sure the thread's releaser exists
  // The new object gains its reference before the old one loses its own, so setting the object
  // that is already current cannot destroy it.
  if (info) info->AddRef();
  IErrorInfo* old = t_currentErrorInfo;
  t_currentErrorInfo = info;
  // The slot already holds the new value here, so code that runs during this Release does not see
  // the old pointer.
  if (old) old->Release();
  return S_OK;
}

HRESULT GetErrorInfo(ULONG, IErrorInfo** pp) {
  if (!pp) return E_POINTER;
  *pp = t_currentErrorInfo;
  // The slot's reference moves to the caller without an AddRef, so the slot must be emptied or the
  // same reference would be released twice.
  t_currentErrorInfo = nullptr;
  return *pp ? S_OK : S_FALSE;
}

ErrorInfoFields ReadErrorInfo(IErrorInfo* info) {
  ErrorInfoFields fields;
  if (!info) return fields;
  info->GetGUID(&fields.iid);
  BStr text;
  // All three calls share text, so the success test keeps an earlier field's text out when a
  // getter fails.
  if (SUCCEEDED(info->GetSource(text.put()))) fields.source = WideToUtf8(text.view());
  if (SUCCEEDED(info->GetDescription(text.put()))) fields.description = WideToUtf8(text.view());
  if (SUCCEEDED(info->GetHelpFile(text.put()))) fields.helpFile = WideToUtf8(text.view());
  info->GetHelpContext(&fields.helpContext);
  return fields;
}

HRESULT SetErrorInfoFields(const ErrorInfoFields& fields) {
  ComPtr<ICreateErrorInfo> create;
  HRESULT hr = CreateErrorInfo(create.put());
  if (FAILED(hr)) return hr;
  create->SetGUID(fields.iid);
  create->SetSource(Utf8ToWide(fields.source).c_str());
  create->SetDescription(Utf8ToWide(fields.description).c_str());
  create->SetHelpFile(Utf8ToWide(fields.helpFile).c_str());
  create->SetHelpContext(fields.helpContext);
  // Asks the same object for its reading side. SetErrorInfo takes its own reference, so both local
  // pointers may let go on return.
  ComPtr<IErrorInfo> info = create.As<IErrorInfo>();
  return SetErrorInfo(0, info.get());
}
