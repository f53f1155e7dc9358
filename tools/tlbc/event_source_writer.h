// The server's end of each coclass: a typed event source per coclass with a source dispatch
// interface, written as <Lib>_TLB_events.h beside the declarations (<Lib>_TLB.h).
#pragma once

#include <string>

#include "platform/automation/type_lib_format.h"

// The text of the header. Raises CompileError (line 0) for an event parameter of a type an
// event source cannot pass.
std::string WriteEventSource(const typelib::Library& lib, const std::string& sourceName);
