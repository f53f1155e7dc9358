// PollsMade: how many times this process has called poll() so far, counted by a definition of
// poll() that the program links in before the C library's (only programs that list
// testing/poll_count.cpp among their sources count; it forwards every call unchanged).
#pragma once

#include <cstdint>

namespace rpc::testing {

uint64_t PollsMade();

}  // namespace rpc::testing
