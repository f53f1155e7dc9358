/*
 * Moves a part between three forms: a row of the parts table, the members of TPart, and the pair
 * of variant arrays that clients pass. In such a pair the first array holds field codes and the
 * second, at the same indexes, their values. Loading changes only the members that are named, so a
 * part first read from its row can take a partial change.
 */
#include "server/Parts.h"

#include "platform/db/table.h"

// These codes are what clients put into their field arrays, so changing a number breaks existing
// callers.
enum : int32_t { kPartNumber = 0, kDescription = 1, kUnitPrice = 2, kOnHand = 3, kReorder = 4 };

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
  // The bounds come from fields alone, so values must cover the same indexes. Codes {0, 3} with
  // values {"X1", "7"} set the number and a stock of 7. A code given twice takes its last value,
  // and an unknown code is skipped.
  for (LONG i = low; i <= high; ++i) {
    switch (fields.GetElement(i).AsInteger()) {
      case kPartNumber:
        PartNumber = values.GetElement(i).AsString();
        break;
      case kDescription:
        Description = values.GetElement(i).AsString();
        break;
      case kUnitPrice:
        UnitPrice = values.GetElement(i).AsDouble();
        break;
      case kOnHand:
        OnHand = values.GetElement(i).AsInteger();
        break;
      case kReorder:
        Reorder = values.GetElement(i).AsInteger();
        break;
      default:
        break;
    }
  }
}

OleVariant TPart::GetValues(const OleVariant& fields) const {
  const LONG low = fields.LowBound(1);
  const LONG high = fields.HighBound(1);
  // The answer takes the bounds of the request, so a caller finds each value at the index of its
  // code. An element whose code is unknown is never written and stays empty.
  OleVariant values = OleVariant::CreateArray(low, high, VT_VARIANT);
  for (LONG i = low; i <= high; ++i) {
    switch (fields.GetElement(i).AsInteger()) {
      case kPartNumber:
        values.PutElement(i, OleVariant(PartNumber));
        break;
      case kDescription:
        values.PutElement(i, OleVariant(Description));
        break;
      case kUnitPrice:
        values.PutElement(i, OleVariant(UnitPrice));
        break;
      case kOnHand:
        values.PutElement(i, OleVariant(OnHand));
        break;
      case kReorder:
        values.PutElement(i, OleVariant(Reorder));
        break;
      default:
        break;
    }
  }
  return values;
}
