// The registry layer's failures: the system's text for the code, then what it concerns, as in
// "Could not find the key in the registry: CLSID\{...}". Internal to platform/registry.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/exception.h"
#include "platform/com/result.h"

inline Error RegistryError(HRESULT code, std::string_view detail) {
  return MakeError(code, TrimTrailingStopsAndBlanks(SystemMessage(code)) + ": " + std::string(detail));
}
