// OleVariant: an owning variant for the system's own code. Copies are deep. Failures raise
// EVariantError with exactly "Invalid variant type conversion", "Variant is not an array" or
// "Variant array index out of bounds".
#pragma once

#include <string>
#include <string_view>

#include "platform/automation/safe_array.h"
#include "platform/automation/variant.h"
#include "platform/com/exception.h"

inline constexpr const char* kInvalidVariantConversion = "Invalid variant type conversion";
inline constexpr const char* kVariantNotArray = "Variant is not an array";
inline constexpr const char* kVariantIndexOutOfBounds = "Variant array index out of bounds";

class OleVariant {
 public:
  OleVariant();  // VT_EMPTY
  OleVariant(int32_t value);
  OleVariant(double value);
  OleVariant(bool value);
  OleVariant(const char* ansiText);  // 8-bit text, stored as a BSTR
  OleVariant(const std::string& ansiText);
  OleVariant(std::u16string_view wideText);
  // Without this, a u"..." literal would convert to bool (a standard conversion) before it
  // reached the string_view constructor.
  OleVariant(const char16_t* wideText) : OleVariant(std::u16string_view(wideText ? wideText : u"")) {}
  explicit OleVariant(const VARIANT& value);  // deep copy
  OleVariant(const OleVariant& other);
  OleVariant(OleVariant&& other) noexcept;
  OleVariant& operator=(const OleVariant& other);
  OleVariant& operator=(OleVariant&& other) noexcept;
  ~OleVariant();

  // Takes over a VARIANT the caller owns; the source is left VT_EMPTY.
  static OleVariant Attach(VARIANT* value);
  static OleVariant Null();

  // A one-dimensional array with bounds low to high (high = low - 1 for no elements).
  // elementType is VT_VARIANT, VT_I4 or another scalar type.
  static OleVariant CreateArray(LONG low, LONG high, VARTYPE elementType);

  VARTYPE Type() const { return v_.vt; }
  const VARIANT& Raw() const { return v_; }
  VARIANT* RawPtr() { return &v_; }
  // Clears the value and returns the slot to fill, for out-parameters.
  VARIANT* Put();
  // Hands the VARIANT to the caller, leaving this empty.
  VARIANT Detach();

  bool IsEmpty() const { return v_.vt == VT_EMPTY; }
  bool IsNull() const { return v_.vt == VT_NULL; }
  bool IsArray() const;

  // Array access (dimension counts from 1). Raise "Variant is not an array" for a non-array and
  // "Variant array index out of bounds" for an index outside the bounds.
  int DimCount() const;
  LONG LowBound(int dim = 1) const;
  LONG HighBound(int dim = 1) const;
  OleVariant GetElement(LONG index) const;
  // Converts value to the array's element type when the array is not of VT_VARIANT.
  void PutElement(LONG index, const OleVariant& value);

  // Conversions. Integers are taken as they are; reals and currency round to nearest, halves to
  // even; text and other kinds go through VariantChangeTypeEx with LOCALE_USER_DEFAULT.
  // A value that does not convert raises "Invalid variant type conversion".
  int32_t AsInteger() const;
  double AsDouble() const;
  bool AsBool() const;
  std::string AsString() const;  // 8-bit text
  std::u16string AsWideString() const;
  OleVariant ChangeType(VARTYPE vt) const;

 private:
  VARIANT v_;
};
