// Error information objects: the description, source, interface id and help context that travel
// with a failure result. Each thread holds at most one current error information object;
// SetErrorInfo replaces it and GetErrorInfo takes it (leaving none), as on the original platform.
#pragma once

#include "platform/automation/bstr.h"
#include "platform/com/com_ptr.h"
#include "platform/com/unknown.h"

struct IErrorInfo : IUnknown {
  static constexpr IID iid = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
  virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;

 protected:
  ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
  static constexpr IID iid = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

  virtual HRESULT SetGUID(REFGUID rguid) = 0;
  virtual HRESULT SetSource(LPCOLESTR szSource) = 0;
  virtual HRESULT SetDescription(LPCOLESTR szDescription) = 0;
  virtual HRESULT SetHelpFile(LPCOLESTR szHelpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;

 protected:
  ~ICreateErrorInfo() = default;
};

// An object answers S_OK for the interfaces whose failures leave error information.
struct ISupportErrorInfo : IUnknown {
  static constexpr IID iid = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

// A new, empty error information object (it also answers IErrorInfo).
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
// Makes perrinfo (may be null) the calling thread's current error information.
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Takes the calling thread's current error information: S_OK and the object, or S_FALSE and null
// when there is none. The thread has none afterwards.
HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

// What an error information object holds, in UTF-8: the system's messages are UTF-8 whatever
// the process locale, so a server started without one still reports "Crème" as it is.
struct ErrorInfoFields {
  GUID iid = GUID_NULL;
  std::string source;
  std::string description;
  std::string helpFile;
  DWORD helpContext = 0;
};
// Reads every field of an error information object.
ErrorInfoFields ReadErrorInfo(IErrorInfo* info);
// Creates an error information object with these fields and makes it the thread's current one.
HRESULT SetErrorInfoFields(const ErrorInfoFields& fields);
