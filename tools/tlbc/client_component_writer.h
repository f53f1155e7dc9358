// The client's end of each coclass: a component per coclass with a dual default interface,
// written as <Lib>_TLB_client.h in the namespace <Lib>_TLB (the library's client unit). Each
// component derives from TOleServer (platform/client_component/ole_server.h), wraps every method of the
// default interface under its own name and turns the source interface's events into handlers.
#pragma once

#include <string>

#include "platform/automation/type_lib_format.h"

// The text of the header. Raises CompileError (line 0) for a parameter or result of a type a
// wrapper cannot take.
std::string WriteClientComponent(const typelib::Library& lib, const std::string& sourceName);
