// StrToInt and StrToFloat: the conversions of typed text to numbers.
//
// StrToInt accepts blanks (spaces) before the number, an optional sign, then decimal digits or
// "$" and hexadecimal digits, and nothing after them; the value must lie in the 32-bit signed
// range (the sign counts for hexadecimal digits too: "-$80000000" is the lowest value, and
// "$FFFFFFFF" is out of range). Anything else raises EConvertError
// "'%s' is not a valid integer value" with the text as given.
//
// StrToFloat accepts blanks before and after, an optional sign, digits with at most one decimal
// separator of the user's locale (LocaleNumberFormat(LOCALE_USER_DEFAULT)) and at least one digit,
// then an optional exponent ("E" or "e", an optional sign, digits). No thousands separators. A
// value beyond the range of a double fails; one too small to be told from 0 becomes 0 (or the
// nearest subnormal). Anything else raises EConvertError
// "'%s' is not a valid floating point value".
//
// An empty text, blanks alone, or a sign alone is no number for either.
//
// Threads: any thread; StrToFloat reads the environment's locale on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

int32_t StrToInt(std::string_view text);
double StrToFloat(std::string_view text);

// The same conversions without an exception: nullopt where those raise.
std::optional<int32_t> TryStrToInt(std::string_view text);
std::optional<double> TryStrToFloat(std::string_view text);

// A number in the general format with up to 15 significant digits and the user's decimal
// separator: fixed notation while the decimal exponent lies from -5 to 14 ("12.5", "0.0001",
// "100000000000000"), scientific outside it ("1E-5", "1.5E20"); 0 for zero of either sign,
// "NAN", "INF" and "-INF" for the values that are no number.
std::string FloatToStr(double value);
