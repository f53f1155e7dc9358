// The exporter of the process's apartment, for the platform's own code (activation, marshal.h).
// Not API: programs use apartment.h and marshal.h.
#pragma once

namespace rpc {

class ObjectExporter;

// Null before CoInitializeEx and after the last CoUninitialize, and on other threads.
ObjectExporter* ApartmentExporter();

}  // namespace rpc
