// Fuzz target of the ClientHello scan: any bytes at the start of a connection end in a verdict
// (a whole ClientHello with or without a name, more needed, or no ClientHello), never in a
// crash; and a prefix of a ClientHello is never taken for more than it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/remote/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const remote::HelloScanResult whole = remote::ScanClientHello({data, size});
  if (whole.scan != remote::HelloScan::kHello && !whole.serverName.empty()) std::abort();
  if (whole.scan == remote::HelloScan::kHello && size > 0) {
    // Less of the same bytes cannot be a whole ClientHello with another name.
    const remote::HelloScanResult half = remote::ScanClientHello({data, size / 2});
    if (half.scan == remote::HelloScan::kHello && half.serverName != whole.serverName) std::abort();
  }
  return 0;
}
