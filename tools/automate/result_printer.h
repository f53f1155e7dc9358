// automate's results: variants turned into JSON for standard output.
//
// The plain form prints arrays as JSON arrays (bounds dropped), VT_EMPTY and VT_NULL as null,
// VT_BOOL as true/false, numbers as numbers and strings as strings. The typed form (--typed)
// prints every value as {"vt": ..., "value": ...} and arrays with their "lbound", the same form
// the argument parser reads, so a printed result can be passed back as an argument unchanged.
// Objects (VT_DISPATCH, VT_UNKNOWN) print as {"vt": "DISPATCH"} in both forms. Strings are
// written as UTF-8 whatever the locale. Pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/automation/variant.h"
#include "platform/com/result.h"

enum class ValueForm { kPlain, kTyped };

// Results nested deeper than this are refused rather than printed.
inline constexpr int kMaxResultNesting = 256;

// The JSON form of value. Fails only for arrays nested deeper than kMaxResultNesting and for a
// damaged array (its elements cannot be read).
Result<nlohmann::ordered_json> VariantToJson(const VARIANT& value, ValueForm form);

struct Event;
// An event as printed: {"event": name or null, "dispid": n, "args": [...]}, the arguments in
// declaration order and in the given form.
Result<nlohmann::ordered_json> EventToJson(const Event& event, ValueForm form);

// One line of output: the JSON text, compact, UTF-8, without a line end.
std::string JsonLine(const nlohmann::ordered_json& value);
