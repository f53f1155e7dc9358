#include "server/PartServerImpl.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/com/exception.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/frame/com_object_factory.h"
#include "platform/rpc/current_caller.h"
#include "platform/rpc/streamed_result.h"
#include "server/EventScope.h"
#include "server/store/DataModule.h"
#include "server/store/Movements.h"

namespace {

// The store addresses parts by the table's text, UTF-8.
std::string PartNumberText(BSTR partNumber) { return WideToUtf8(BstrView(partNumber)); }

// GetAll's rows for a reply written while the table is read.
class RowSource final : public rpc::ElementSource {
 public:
  RowSource(TPartDM& dm, const OleVariant& fields) : dm_(dm), walk_(dm, fields) {}
  uint32_t count() override { return static_cast<uint32_t>(walk_.Count()); }
  HRESULT Next(VARIANT* out) override {
    // A walk shorter than its count leaves the last elements empty.
    OleVariant row;
    if (walk_.Next(&row)) *out = row.Detach();
    return S_OK;
  }
  // The value array that TPart::GetValues makes, written straight into the reply: each field
  // read from its record where the row stands, the text converted as it is written.
  HRESULT WriteNext(rpc::RowWriter& row) override {
    int at = -1;
    if (!walk_.NextRow(&at)) return S_FALSE;
    // Both quantities are read whether asked for or not: a row whose quantity does not convert
    // fails the call, as TPart::LoadFromDataSet does.
    const int32_t onHand = dm_.tblPartsONHAND.AsIntegerAt(at);
    const int32_t reorder = dm_.tblPartsREORDER.AsIntegerAt(at);
    const TFieldNumbers& numbers = walk_.Numbers();
    row.BeginRow(numbers.low, static_cast<uint32_t>(numbers.numbers.size()));
    for (int32_t number : numbers.numbers) {
      switch (number) {
        case fnPartNumber: Text(row, dm_.tblPartsPARTNO, at); break;
        case fnDescription: Text(row, dm_.tblPartsDESC, at); break;
        case fnUnitPrice: row.Real(dm_.tblPartsUNITPRICE.AsFloatAt(at)); break;
        case fnOnHand: row.Integer(onHand); break;
        case fnReorder: row.Integer(reorder); break;
        default: row.Empty(); break;
      }
    }
    return S_OK;
  }

 private:
  // The column's text as AsStringAt gives it, without making the string where the code page
  // allows.
  static void Text(rpc::RowWriter& row, const TStringField& field, int at) {
    const std::string_view bytes = field.StoredTextAt(at);
    if (const char16_t* units = field.Utf16Units()) return row.MappedText(bytes, units);
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Text that is all ASCII reads as itself in every code page.
    if (ascii) return row.Text(bytes);
    row.Text(field.AsStringAt(at));
  }

  TPartDM& dm_;
  TPartDM::TRowWalk walk_;
};

}  // namespace

void TPartServerObject::Initialize() {
  TAutoObjectImpl::Initialize();
  FConnectionPoints = std::make_unique<TConnectionPoints>(*this);
  FEvents = std::make_unique<TPartServerEventSource>(*FConnectionPoints);
  if (AutoFactory() && AutoFactory()->EventTypeInfo()) FEvents->CreateConnectionPoint();
  // Not examined: without the registration the object still works, it is only not found as the
  // running object.
  RegisterActiveObject(GetUnknown(), CLSID_PartServer, ACTIVEOBJECT_WEAK, &FROTCookie);
  TEventRouter::Instance().Add(this);
  if (AutoFactory() && AutoFactory()->DispTypeInfo()) {
    ComPtr<ITypeLib> library;
    UINT index = 0;
    if (SUCCEEDED(AutoFactory()->DispTypeInfo()->GetContainingTypeLib(library.put(), &index)) && library)
      library->GetTypeInfoOfGuid(IID_IPartServer2, FDispatch2.put());
  }
}

void* TPartServerObject::FindInterface(REFIID iid) {
  if (iid == IID_IPartServer) return static_cast<IPartServer*>(static_cast<IPartServer2*>(this));
  return TAutoObjectImpl::FindInterface(iid);
}

HRESULT TPartServerObject::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
  if (!FDispatch2) return TAutoObjectImpl::GetTypeInfo(iTInfo, lcid, ppTInfo);
  if (!ppTInfo) return E_POINTER;
  *ppTInfo = nullptr;
  if (iTInfo != 0) return DISP_E_BADINDEX;
  *ppTInfo = FDispatch2.get();
  (*ppTInfo)->AddRef();
  return S_OK;
}

HRESULT TPartServerObject::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) {
  // The derived interface's information lists only its own members; IPartServer's are found in
  // the default interface's, with the DISPIDs they always had.
  if (FDispatch2 && cNames > 0 && rgszNames && rgDispId) {
    HRESULT hr = FDispatch2->GetIDsOfNames(rgszNames, cNames, rgDispId);
    if (hr != DISP_E_UNKNOWNNAME || rgDispId[0] != MEMBERID_NIL) return hr;
  }
  return TAutoObjectImpl::GetIDsOfNames(riid, rgszNames, cNames, lcid, rgDispId);
}

HRESULT TPartServerObject::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                                  VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  if (!FDispatch2)
    return TAutoObjectImpl::Invoke(dispIdMember, riid, lcid, wFlags, pDispParams, pVarResult, pExcepInfo, puArgErr);
  return FDispatch2->Invoke(static_cast<IPartServer2*>(this), dispIdMember, wFlags, pDispParams, pVarResult,
                            pExcepInfo, puArgErr);
}

TPartServerObject::~TPartServerObject() {
  TEventRouter::Instance().Remove(this);
  if (FROTCookie != 0) RevokeActiveObject(FROTCookie, nullptr);
  FEvents.reset();
  FConnectionPoints.reset();
}

void TPartServerObject::Tell(const std::vector<std::string>& numbers,
                             const std::function<void(const TPartServerEventSource&)>& fire) {
  TEventRouter::Instance().Fire(*this, numbers, fire);
}

const TPartServerEventSource& TPartServerObject::Events() const {
  if (!FEvents) throw EOleSysError(OleErrorMessage(E_NOINTERFACE), E_NOINTERFACE);
  return *FEvents;
}

HRESULT TPartServerObject::GetAll(VARIANT varFields, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return SafeCall([&] {
    OleVariant fields(varFields);
    if (rpc::StreamedResultWanted()) {
      // A caller in another process: the rows go into the reply as they are read, and the
      // whole row array is never built here. (The walk reads the first row now, so its failures
      // still come back with their message.)
      if (rpc::OfferStreamedResult(std::make_unique<RowSource>(*PartDM, fields))) return;
    }
    OleVariant rows = PartDM->GetAll(fields);
    *Value = rows.Detach();
  });
}

HRESULT TPartServerObject::GetPart(BSTR PartNumber, VARIANT varFields, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values = PartDM->GetPart(PartNumberText(PartNumber), fields);
    *Value = values.Detach();
  });
}

namespace {

// The journal records a change for the caller of the call being served: a remote caller's
// account and machine, a local caller as this process's user and host (the journal's default).
class JournalCaller {
 public:
  explicit JournalCaller(TStockMovements* journal) {
    if (!journal) return;
    std::optional<rpc::Caller> caller = rpc::CurrentCaller();
    scope_.emplace(journal, caller ? caller->account : std::string(), caller ? caller->machine : std::string());
  }

 private:
  std::optional<TStockMovements::TCallerScope> scope_;
};

}  // namespace

HRESULT TPartServerObject::AddPart(VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    OleVariant fields(varFields);
    OleVariant values(varValues);
    if (Movements)
      Movements->AddPart(fields, values);
    else
      PartDM->AddPart(fields, values);
    TPart added;
    added.LoadFromVariants(fields, values);
    Tell({StoredPartNumber(added.PartNumber)}, [&](const TPartServerEventSource& e) { e.FireOnAdd(fields.Raw(), values.Raw()); });
  });
}

HRESULT TPartServerObject::DeletePart(BSTR PartNumber) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    const std::string number = PartNumberText(PartNumber);
    if (Movements ? Movements->DeletePart(number) : PartDM->DeletePart(number)) {
      Tell({number}, [&](const TPartServerEventSource& e) { e.FireOnDelete(PartNumber); });
    }
  });
}

HRESULT TPartServerObject::ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    OleVariant fields(varFields);
    OleVariant values(varValues);
    const std::string number = PartNumberText(PartNumber);
    if (Movements ? Movements->ModifyPart(number, fields, values) : PartDM->ModifyPart(number, fields, values)) {
      TPart renamed;
      renamed.PartNumber = number;
      renamed.LoadFromVariants(fields, values);
      Tell({number, StoredPartNumber(renamed.PartNumber)},
           [&](const TPartServerEventSource& e) { e.FireOnModify(PartNumber, fields.Raw(), values.Raw()); });
    }
  });
}

HRESULT TPartServerObject::UsePart(BSTR PartNumber, LONG Quantity) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    const std::string number = PartNumberText(PartNumber);
    int32_t onHand = Movements ? Movements->UsePart(number, Quantity) : PartDM->UsePart(number, Quantity);
    OleVariant fields = OleVariant::CreateArray(0, 0, VT_VARIANT);
    fields.PutElement(0, OleVariant(static_cast<int32_t>(fnOnHand)));
    OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
    values.PutElement(0, OleVariant(onHand));
    Tell({number}, [&](const TPartServerEventSource& e) { e.FireOnModify(PartNumber, fields.Raw(), values.Raw()); });
  });
}

namespace {

TStockMovements& Journal() {
  if (!Movements) throw Exception("The movement journal is not open.");
  return *Movements;
}

OleVariant OneField(int32_t field) {
  OleVariant fields = OleVariant::CreateArray(0, 0, VT_VARIANT);
  fields.PutElement(0, OleVariant(field));
  return fields;
}

OleVariant FieldList(const std::vector<int32_t>& numbers) {
  OleVariant fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  for (size_t i = 0; i < numbers.size(); ++i) fields.PutElement(static_cast<LONG>(i), OleVariant(numbers[i]));
  return fields;
}

}  // namespace

void TPartServerObject::FireChange(const TPartChange& change) {
  switch (change.What) {
    case TPartChange::Kind::kAdded: {
      OleVariant fields = FieldList({fnPartNumber, fnDescription, fnUnitPrice, fnOnHand, fnReorder});
      OleVariant values = change.After.GetValues(fields);
      Tell({change.PartNumber}, [&](const TPartServerEventSource& e) { e.FireOnAdd(fields.Raw(), values.Raw()); });
      break;
    }
    case TPartChange::Kind::kDeleted: {
      BStr number(Utf8ToWide(change.PartNumber));
      Tell({change.PartNumber}, [&](const TPartServerEventSource& e) { e.FireOnDelete(number.get()); });
      break;
    }
    case TPartChange::Kind::kModified: {
      OleVariant fields = FieldList(change.Fields);
      OleVariant values = change.After.GetValues(fields);
      BStr number(Utf8ToWide(change.PartNumber));
      Tell({change.PartNumber, change.After.PartNumber},
           [&](const TPartServerEventSource& e) { e.FireOnModify(number.get(), fields.Raw(), values.Raw()); });
      break;
    }
  }
}

HRESULT TPartServerObject::ReceivePart(BSTR PartNumber, LONG Quantity) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    const std::string number = PartNumberText(PartNumber);
    int32_t onHand = Journal().ReceivePart(number, Quantity);
    OleVariant fields = OneField(fnOnHand);
    OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
    values.PutElement(0, OleVariant(onHand));
    Tell({number}, [&](const TPartServerEventSource& e) { e.FireOnModify(PartNumber, fields.Raw(), values.Raw()); });
  });
}

HRESULT TPartServerObject::GetHistory(BSTR PartNumber, LONG MaxCount, VARIANT* Value) {
  if (!Value) return E_POINTER;
  VariantInit(Value);
  return SafeCall([&] {
    OleVariant rows = Journal().HistoryRows(PartNumberText(PartNumber), MaxCount);
    *Value = rows.Detach();
  });
}

HRESULT TPartServerObject::UndoMovement(LONG MovementId) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    FireChange(Journal().Undo(MovementId));
  });
}

HRESULT TPartServerObject::ImportParts(VARIANT varFields, VARIANT varRows) {
  return SafeCall([&] {
    JournalCaller caller(Movements);
    OleVariant fields(varFields);
    OleVariant rows(varRows);
    // Every part is written before any sink hears of one, so a sink that reads the table on its
    // first event already sees the whole import.
    for (const TPartChange& change : Journal().Import(fields, rows)) FireChange(change);
  });
}

TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib) {
  return new TAutoObjectFactory(typeLib, ComClassOf<TPartServerObject>("TPartServer"), CLSID_PartServer,
                                TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
}
