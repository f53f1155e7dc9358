// automate's arguments: JSON literals turned into the variants a late-bound call passes.
//
// A string is VT_BSTR, an integer VT_I4 (VT_R8 when it does not fit 32 bits), a real VT_R8,
// true/false VT_BOOL, null VT_EMPTY, an array VT_ARRAY | VT_VARIANT with bounds 0 to n - 1 (its
// elements converted by the same rules). An object is the typed form, which names the type and,
// for arrays, the lower bound: {"vt": "I4[]", "lbound": 1, "value": [0, 1, 2]},
// {"vt": "R8", "value": 2}. docs/automate.md lists every type name and rule.
//
// Text is UTF-8 whatever the locale. Every function here is pure and may run on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "platform/automation/ole_variant.h"
#include "platform/com/result.h"

// Arrays nested deeper than this are refused, so no input can exhaust the stack.
inline constexpr int kMaxArrayNesting = 64;

// Parses one argument. A failure has E_INVALIDARG and a message that names the offending part
// ("not valid JSON: ...", "[2]: 3.5 is not an integer of type I4").
Result<OleVariant> ParseArgument(std::string_view text);
// The variant an already parsed JSON value stands for.
Result<OleVariant> VariantFromJson(const nlohmann::json& value);
