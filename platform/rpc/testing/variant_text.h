// A canonical text of a VARIANT for test messages and comparisons: "I4 5", "BSTR \"a\"",
// "ARRAY|VARIANT [1..2] {I4 1, BSTR \"x\"}". Two values with the same text are equal in type,
// bounds and content.
#pragma once

#include <string>

#include "platform/automation/variant.h"

namespace rpc::testing {

std::string VariantText(const VARIANT& v);

}  // namespace rpc::testing
