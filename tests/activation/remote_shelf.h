// The class of remote_shelf_test_program (see there): its class id and members, shared by the
// program and the tests that drive it.
//
// Not API: test support of platform/activation.
#pragma once

#include "platform/automation/dispatch.h"
#include "platform/com/guid.h"

namespace remote_shelf {

inline constexpr CLSID kClsid = {0x3B6E2F70, 0x41C8, 0x4D2A, {0x8E, 0x57, 0x19, 0xA4, 0xC6, 0x0D, 0x72, 0xE1}};

inline constexpr DISPID kPut = 1;
inline constexpr DISPID kTake = 2;
inline constexpr DISPID kAsk = 3;
inline constexpr DISPID kClear = 4;

}  // namespace remote_shelf
