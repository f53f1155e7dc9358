// The command line of a local server, from the LocalServer32 entry of its class.
//
// The entry holds the program's full path, in double quotes when the path contains a blank,
// optionally followed by arguments separated by blanks (an argument may be quoted too; there are
// no escapes). The program is started with those arguments and "-Embedding" behind them, without
// a shell, so no other character of the entry has a meaning.
//
// Not API: internal to platform/activation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

namespace activation::service {

inline constexpr const char* kEmbeddingSwitch = "-Embedding";

// argv for starting the server: the program path first, "-Embedding" last. Fails with
// CO_E_SERVER_EXEC_FAILURE and a message naming the entry when it is empty, has an unterminated
// quote or a relative path, or holds a control character.
Result<std::vector<std::string>> LocalServerCommand(std::string_view entry);

}  // namespace activation::service
