// A late-bound method call: the name resolved with GetIDsOfNames, then IDispatch::Invoke with
// DISPATCH_METHOD and the arguments as positional arguments in the standard reverse order (the
// last argument is slot 0). Nothing about any server is compiled in.
//
// Thread: the apartment's. While the call waits for a remote object, the apartment's nested loop
// serves incoming calls, so event calls made by the server before it answers reach their sinks
// before this returns.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/dispatch.h"
#include "platform/automation/ole_variant.h"
#include "tools/automate/failure.h"

// The method's result (VT_EMPTY for a method without one), or the failure with the exception
// information of a DISP_E_EXCEPTION, the thread's error information otherwise, and the position
// of the argument a DISP_E_TYPEMISMATCH or DISP_E_PARAMNOTFOUND names.
Outcome<OleVariant> CallMethod(IDispatch* object, const std::string& method, const std::vector<OleVariant>& args);
