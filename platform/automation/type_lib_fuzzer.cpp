// Fuzz target of the type library loader: an input is read as a program file (ELF section
// lookup) when it starts with the ELF magic, else as a bare library; a library that loads is
// walked through ITypeLib / ITypeInfo. Every input must end in an error or a library, never a
// crash, a hang or a leak.
#include <cstddef>
#include <cstdint>

#include "platform/automation/elf_resource.h"
#include "platform/automation/type_lib.h"

namespace {

void Walk(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  lib->GetLibAttr(&attr);
  BSTR name = nullptr;
  lib->GetDocumentation(-1, &name, nullptr, nullptr, nullptr);
  SysFreeString(name);
  for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(lib->GetTypeInfo(i, &info))) continue;
    TYPEATTR* ta = nullptr;
    info->GetTypeAttr(&ta);
    for (UINT f = 0; f < ta->cFuncs; ++f) {
      FUNCDESC* fd = nullptr;
      if (FAILED(info->GetFuncDesc(f, &fd))) continue;
      BSTR names[4] = {};
      UINT count = 0;
      info->GetNames(fd->memid, names, 4, &count);
      for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
      // Follow every parameter's type chain to its end.
      for (SHORT p = 0; p < fd->cParams; ++p)
        for (const TYPEDESC* t = &fd->lprgelemdescParam[p].tdesc; t; t = t->vt == VT_PTR ? t->lptdesc : nullptr) {
          if (t->vt == VT_USERDEFINED) {
            ITypeInfo* ref = nullptr;
            if (SUCCEEDED(info->GetRefTypeInfo(t->hreftype, &ref))) ref->Release();
          }
        }
      info->ReleaseFuncDesc(fd);
    }
    for (UINT m = 0; m < ta->cImplTypes; ++m) {
      HREFTYPE href = 0;
      ITypeInfo* ref = nullptr;
      if (SUCCEEDED(info->GetRefTypeOfImplType(m, &href)) && SUCCEEDED(info->GetRefTypeInfo(href, &ref))) ref->Release();
    }
    char16_t text[] = u"GetAll";
    LPOLESTR names[] = {text};
    MEMBERID id = 0;
    info->GetIDsOfNames(names, 1, &id);
    info->ReleaseTypeAttr(ta);
    info->Release();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ITypeLib* lib = nullptr;
  if (LooksLikeElf(data, size)) {
    auto section = ReadElfSection(data, size, kTypeLibSection);
    if (!section) return 0;
    if (FAILED(LoadTypeLibFromMemory(section.value().data(), section.value().size(), &lib))) return 0;
  } else if (FAILED(LoadTypeLibFromMemory(data, size, &lib))) {
    return 0;
  }
  Walk(lib);
  lib->Release();
  return 0;
}
