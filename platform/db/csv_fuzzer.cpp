// Fuzz target for CSV reading: any bytes end in records or in csv::Error, never a crash; what is
// read is written again and must read back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/db/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<csv::Record> records;
  try {
    records = csv::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const csv::Error&) {
    return 0;
  }
  std::string written;
  for (const csv::Record& record : records) written += csv::Line(record.fields);
  const std::vector<csv::Record> again = csv::Parse(written);
  if (again.size() != records.size()) std::abort();
  for (size_t k = 0; k < records.size(); ++k)
    if (again[k].fields != records[k].fields) std::abort();
  return 0;
}
