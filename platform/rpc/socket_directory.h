// The directory of the apartments' listening sockets: $XDG_RUNTIME_DIR/vantoro, or
// /tmp/vantoro-<uid> when XDG_RUNTIME_DIR is unset. Only the user may open it: it is created
// with mode 0700, and an existing one that another user owns or that others may open is refused.
#pragma once

#include <string>

#include "platform/com/result.h"

namespace rpc {

// Creates the directory when missing and checks owner and mode. Gives its path.
Result<std::string> PrivateSocketDirectory();

}  // namespace rpc
