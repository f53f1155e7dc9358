// This computer's name, as the class-context rule of remote activation compares it with a machine
// name: the machine-name of this machine's remote configuration when one is set, else the host
// name. Free functions, safe on any thread (each call reads the configuration anew).
#pragma once

#include <string>
#include <string_view>

#include "platform/com/result.h"
#include "platform/remote/remote_paths.h"

namespace remote {

// The configured machine name, else gethostname(). Fails when the configuration cannot be read
// or the host name is empty; callers then treat every machine name as another machine's.
Result<std::string> ThisComputerName(const RemotePaths& paths = RemotePaths::FromEnvironment());

// Equal under a case-insensitive comparison (Unicode case folding, so "KÖNIG" equals "könig").
bool SameComputerName(std::string_view a, std::string_view b);

// True when name is this computer's name; false when it is not or the name cannot be read.
bool IsThisComputer(std::string_view name, const RemotePaths& paths = RemotePaths::FromEnvironment());

}  // namespace remote
