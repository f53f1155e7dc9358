// Modal results: what a modal form, a button or a message dialog answers.
#pragma once

#include <optional>
#include <string_view>

using TModalResult = int;

inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;
inline constexpr TModalResult mrAll = 8;
inline constexpr TModalResult mrNoToAll = 9;
inline constexpr TModalResult mrYesToAll = 10;

// A design value: a number ("1") or a name ("mrOk", any letter case). nullopt for anything else.
std::optional<TModalResult> ParseModalResult(std::string_view text);
