// TPart (unit Parts): one part as a plain record, and its three conversions: from the table's
// current row, from a field array and a value array, and to the value array answering a field
// array. The arrays are the automation arrays that cross the process boundary (see
// contract/ for the FieldNumbers they hold).
//
// A store operation makes a TPart on its stack for its own use; nothing keeps one past the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"

class TTable;

// The field numbers of a field array, read once: bounds and each element as a 32-bit integer.
// Reading raises the variant errors as the array's elements would.
struct TFieldNumbers {
  LONG low = 0;
  std::vector<int32_t> numbers;
  static TFieldNumbers From(const OleVariant& fields);
};

// A value of a value array as the table's text: UTF-8 converted directly from the automation
// string (a value of another type is converted to one first).
std::string TextOfVariant(const OleVariant& value);

class TPart {
 public:
  std::string PartNumber;  // UTF-8, as the table's fields take it
  std::string Description;
  double UnitPrice = 0;
  int32_t OnHand = 0;
  int32_t Reorder = 0;

  // Fills all five fields from the current row of dataSet, looking its columns up by name.
  void LoadFromDataSet(TTable& dataSet);
  // Sets the fields named by fields[i] from values[i], for each index of fields in ascending
  // order; numbers outside 0..4 are skipped without reading values[i]. Raises the variant
  // errors ("Variant is not an array", "Variant array index out of bounds", "Invalid variant
  // type conversion").
  void LoadFromVariants(const OleVariant& fields, const OleVariant& values);
  // The value array (VT_ARRAY | VT_VARIANT, the bounds of fields) answering fields.
  OleVariant GetValues(const OleVariant& fields) const;
  OleVariant GetValues(const TFieldNumbers& fields) const;
};
