/*
 * Converts one part between a table row, a pair of automation arrays and a record in memory. The
 * caller's field array drives both array conversions: each element is a field number, and the
 * value at the same index belongs to it. Answering has two steps, so that a caller with several
 * parts can read the field array once through TFieldNumbers::From and use the result for each of
 * them.
 */
#include "server/store/Parts.h"

#include "contract/Vantoro_TLB.h"
#include "platform/automation/safe_array.h"
#include "platform/db/table.h"

namespace {

int32_t FieldNumberAt(const OleVariant& fields, LONG index) {
  // A VT_I4 element is read straight from the variant. Another type is converted, so the string
  // "1" counts as 1 and "two" raises.
  OleVariant element = fields.GetElement(index);
  return element.Type() == VT_I4 ? element.Raw().lVal : element.AsInteger();
}

// The table's text is UTF-8; automation strings are UTF-16. The two convert into each other
// directly, so the process's locale (none at all for a server started by COM or a service
// manager) can lose no character on the way.
BSTR TextToBstr(const std::string& text) { return AllocBstr(Utf8ToWide(text)); }

}  // namespace

std::string TextOfVariant(const OleVariant& value) { return WideToUtf8(value.AsWideString()); }

void TPart::LoadFromDataSet(TTable& dataSet) {
  PartNumber = dataSet.FieldByName("PARTNO").AsString();
  Description = dataSet.FieldByName("DESC").AsString();
  UnitPrice = dataSet.FieldByName("UNITPRICE").AsFloat();
  OnHand = dataSet.FieldByName("ONHAND").AsInteger();
  Reorder = dataSet.FieldByName("REORDER").AsInteger();
}

void TPart::LoadFromVariants(const OleVariant& fields, const OleVariant& values) {
  const LONG low = fields.LowBound(1);
  const LONG high = fields.HighBound(1);
  // One index serves both arrays, so values must cover the bounds of fields, not just match its
  // length. An empty array has high = low - 1, and values is then not touched. When an element
  // raises, the fields set before it keep their new values.
  for (LONG i = low; i <= high; ++i) {
    switch (FieldNumberAt(fields, i)) {
      case fnPartNumber:
        PartNumber = TextOfVariant(values.GetElement(i));
        break;
      case fnDescription:
        Description = TextOfVariant(values.GetElement(i));
        break;
      case fnUnitPrice:
        UnitPrice = values.GetElement(i).AsDouble();
        break;
      case fnOnHand:
        OnHand = values.GetElement(i).AsInteger();
        break;
      case fnReorder:
        Reorder = values.GetElement(i).AsInteger();
        break;
      default:
        break;
    }
  }
}

TFieldNumbers TFieldNumbers::From(const OleVariant& fields) {
  TFieldNumbers result;
  result.low = fields.LowBound(1);
  const LONG high = fields.HighBound(1);
  // numbers[0] stands for index low: an array with bounds 1..3 gives low 1 and three numbers.
  for (LONG i = result.low; i <= high; ++i) result.numbers.push_back(FieldNumberAt(fields, i));
  return result;
}

OleVariant TPart::GetValues(const OleVariant& fields) const { return GetValues(TFieldNumbers::From(fields)); }

OleVariant TPart::GetValues(const TFieldNumbers& fields) const {
  // The elements are made in place in the new array; every one starts empty.
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, fields.low, static_cast<ULONG>(fields.numbers.size()));
  if (!array) throw EVariantError("Out of memory");
  VARIANT result;
  VariantInit(&result);
  result.vt = VT_ARRAY | VT_VARIANT;
  result.parray = array;
  OleVariant values = OleVariant::Attach(&result);
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) throw EVariantError("Out of memory");
  auto* slots = static_cast<VARIANT*>(data);
  // slots counts from 0 whatever the low bound is, as the data pointer addresses the first
  // element.
  for (size_t i = 0; i < fields.numbers.size(); ++i) {
    VARIANT& slot = slots[i];
    switch (fields.numbers[i]) {
      case fnPartNumber:
        slot.vt = VT_BSTR;
        // Each slot gets a string of its own, because destroying the array frees its elements one
        // by one; a repeated number must not share one.
        slot.bstrVal = TextToBstr(PartNumber);
        break;
      case fnDescription:
        slot.vt = VT_BSTR;
        slot.bstrVal = TextToBstr(Description);
        break;
      case fnUnitPrice:
        slot.vt = VT_R8;
        slot.dblVal = UnitPrice;
        break;
      case fnOnHand:
        slot.vt = VT_I4;
        slot.lVal = OnHand;
        break;
      case fnReorder:
        slot.vt = VT_I4;
        slot.lVal = Reorder;
        break;
      default:
        break;
    }
  }
  // Ends the lock taken by SafeArrayAccessData; a locked array cannot be destroyed.
  SafeArrayUnaccessData(array);
  return values;
}
