/*
 * Answers part server calls from fixed rules instead of stored parts, so a test can predict what
 * crosses the channel. Direct calls land on the IPartServer methods; late-bound ones go through
 * the type information fetched at construction and reach those same methods. The reading methods
 * share one helper for their arrays, and the changing ones keep nothing.
 */
#include "tests/platform/rpc/part_server_fake.h"

#include <cstdio>

#include "platform/automation/ole_variant.h"

namespace rpc::testing {

namespace {
int g_live = 0;

// Keeps the request's bounds, so fields 0, 2, 4 at 1..3 give 0, 20, 40 at the same indexes.
OleVariant ValuesFor(const VARIANT& fields) {
  OleVariant f(fields);
  OleVariant values = OleVariant::CreateArray(f.LowBound(), f.HighBound(), VT_VARIANT);
  for (LONG i = f.LowBound(); i <= f.HighBound(); ++i) values.PutElement(i, OleVariant(10 * f.GetElement(i).AsInteger()));
  return values;
}
}  // namespace

PartServerFake::PartServerFake(ITypeLib* library) {
  ++g_live;
  library->GetTypeInfoOfGuid(IID_IPartServer, info_.put());
}
PartServerFake::~PartServerFake() { --g_live; }
int PartServerFake::LiveCount() { return g_live; }

HRESULT PartServerFake::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return info_ ? info_->GetIDsOfNames(names, count, ids) : E_NOTIMPL;
}

HRESULT PartServerFake::Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excepInfo, UINT* argErr) {
  // Null when the constructor got no type information for IPartServer.
  if (!info_) return E_NOTIMPL;
  // The cast picks the vtable that this type information describes.
  return info_->Invoke(static_cast<IPartServer*>(this), member, flags, params, result, excepInfo, argErr);
}

HRESULT PartServerFake::GetAll(VARIANT varFields, VARIANT* Value) {
  // Overwrites without freeing, so the caller's VARIANT must own nothing yet.
  VariantInit(Value);
  try {
    OleVariant rows = OleVariant::CreateArray(0, 1, VT_VARIANT);
    rows.PutElement(0, ValuesFor(varFields));
    rows.PutElement(1, ValuesFor(varFields));
    *Value = rows.Detach();
    return S_OK;
  } catch (const Exception&) {
    return E_UNEXPECTED;
  }
}

HRESULT PartServerFake::GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) {
  VariantInit(Value);
  if (BstrView(PartNumber) != u"P1") return S_OK;
  try {
    *Value = ValuesFor(varFields).Detach();
    return S_OK;
  } catch (const Exception&) {
    return E_UNEXPECTED;
  }
}

HRESULT PartServerFake::AddPart(VARIANT, VARIANT) { return S_OK; }
HRESULT PartServerFake::DeletePart(BSTR) { return S_OK; }
HRESULT PartServerFake::ModifyPart(BSTR, VARIANT, VARIANT) { return S_OK; }

HRESULT PartServerFake::UsePart(BSTR PartNumber, LONG Quantity) {
  // Zero and negative quantities succeed too; 6 is the first to fail.
  if (Quantity <= 5) return S_OK;
  char text[200];
  std::snprintf(text, sizeof text, "You requested %d of part %s.", Quantity, BstrToAnsi(PartNumber).c_str());
  ErrorInfoFields fields;
  fields.iid = IID_IPartServer;
  fields.source = "Vantoro.PartServer";
  fields.description = text;
  // Set before returning, so the caller finds the details once it sees the failure code.
  SetErrorInfoFields(fields);
  return E_UNEXPECTED;
}

HRESULT PartServerFake::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IPartServer ? S_OK : S_FALSE; }

}  // namespace rpc::testing
