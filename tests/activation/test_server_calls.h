// Calls on a TestServer object through IDispatch, the way a late-bound client makes them (and
// the way they cross processes until the type-library marshaler carries the dual interface).
#pragma once

#include "platform/com/result.h"
#include "platform/com/unknown.h"

// ITestServer::ProcessId of the object.
Result<int> TestServerProcessId(IUnknown* object);
// ITestServer::ObjectCount of the object's process.
Result<int> TestServerObjectCount(IUnknown* object);
