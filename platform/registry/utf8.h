// UTF-8 decoding and encoding for the registry's text: key names are compared by code point,
// and the registry file stays valid UTF-8 whatever bytes a value holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace registry_internal {

// Decodes the code point starting at text[pos] and advances pos past it. Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences give nullopt and leave pos alone.
std::optional<char32_t> DecodeUtf8(std::string_view text, size_t& pos);

// Appends the UTF-8 form of a code point (which must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view text);

}  // namespace registry_internal
