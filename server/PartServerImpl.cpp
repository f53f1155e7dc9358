#include "server/PartServerImpl.h"

#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/com/exception.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/frame/com_object_factory.h"
#include "platform/rpc/streamed_result.h"
#include "server/store/DataModule.h"

namespace {

// The store addresses parts by the table's text, UTF-8.
std::string PartNumberText(BSTR partNumber) { return WideToUtf8(BstrView(partNumber)); }

// GetAll's rows for a reply written while the table is read.
class RowSource final : public rpc::ElementSource {
 public:
  RowSource(TPartDM& dm, const OleVariant& fields) : walk_(dm, fields) {}
  uint32_t count() override { return static_cast<uint32_t>(walk_.Count()); }
  HRESULT Next(VARIANT* out) override {
    // A walk shorter than its count leaves the last elements empty.
    OleVariant row;
    if (walk_.Next(&row)) *out = row.Detach();
    return S_OK;
  }
  // The value array that TPart::GetValues makes, written straight into the reply.
  HRESULT WriteNext(rpc::RowWriter& row) override {
    if (!walk_.NextPart(&part_)) return S_FALSE;
    const TFieldNumbers& numbers = walk_.Numbers();
    row.BeginRow(numbers.low, static_cast<uint32_t>(numbers.numbers.size()));
    for (int32_t number : numbers.numbers) {
      switch (number) {
        case fnPartNumber: row.Text(part_.PartNumber); break;
        case fnDescription: row.Text(part_.Description); break;
        case fnUnitPrice: row.Real(part_.UnitPrice); break;
        case fnOnHand: row.Integer(part_.OnHand); break;
        case fnReorder: row.Integer(part_.Reorder); break;
        default: row.Empty(); break;
      }
    }
    return S_OK;
  }

 private:
  TPartDM::TRowWalk walk_;
  TPart part_;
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
}

TPartServerObject::~TPartServerObject() {
  if (FROTCookie != 0) RevokeActiveObject(FROTCookie, nullptr);
  FEvents.reset();
  FConnectionPoints.reset();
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

HRESULT TPartServerObject::AddPart(VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values(varValues);
    PartDM->AddPart(fields, values);
    Events().FireOnAdd(fields.Raw(), values.Raw());
  });
}

HRESULT TPartServerObject::DeletePart(BSTR PartNumber) {
  return SafeCall([&] {
    if (PartDM->DeletePart(PartNumberText(PartNumber))) {
      Events().FireOnDelete(PartNumber);
    }
  });
}

HRESULT TPartServerObject::ModifyPart(BSTR PartNumber, VARIANT varFields, VARIANT varValues) {
  return SafeCall([&] {
    OleVariant fields(varFields);
    OleVariant values(varValues);
    if (PartDM->ModifyPart(PartNumberText(PartNumber), fields, values)) {
      Events().FireOnModify(PartNumber, fields.Raw(), values.Raw());
    }
  });
}

HRESULT TPartServerObject::UsePart(BSTR PartNumber, LONG Quantity) {
  return SafeCall([&] {
    int32_t onHand = PartDM->UsePart(PartNumberText(PartNumber), Quantity);
    OleVariant fields = OleVariant::CreateArray(0, 0, VT_VARIANT);
    fields.PutElement(0, OleVariant(static_cast<int32_t>(fnOnHand)));
    OleVariant values = OleVariant::CreateArray(0, 0, VT_VARIANT);
    values.PutElement(0, OleVariant(onHand));
    Events().FireOnModify(PartNumber, fields.Raw(), values.Raw());
  });
}

TAutoObjectFactory* CreatePartServerFactory(ITypeLib* typeLib) {
  return new TAutoObjectFactory(typeLib, ComClassOf<TPartServerObject>("TPartServer"), CLSID_PartServer,
                                TClassInstancing::ciMultiInstance, TThreadingModel::tmApartment);
}
