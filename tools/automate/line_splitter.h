// The words of one session line: the method name, then one JSON literal per argument, separated
// by blanks. Blanks inside a string or inside brackets and braces belong to the literal, so
// `AddPart [0, 1] ["X1", "Widget"]` is three words. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

// E_INVALIDARG for an unterminated string or unbalanced brackets. A blank line gives no words.
Result<std::vector<std::string>> SplitSessionLine(std::string_view line);
