// Fuzz target for .dbf parsing: the header parser and value decoders over the raw bytes, then the
// file layer (open, load, synchronise) over the same bytes as a file, the way a table opens.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "platform/db/code_page.h"
#include "platform/db/dbf_file.h"
#include "platform/db/dbf_format.h"

namespace {

// Keeps codecs across fuzz inputs, at most one per driver byte. A driver without a usable code
// page is remembered as null, so it is not looked up again, and callers must expect null.
const TextCodec* CodecFor(uint8_t languageDriver) {
  static std::map<uint8_t, std::unique_ptr<TextCodec>> codecs;
  auto it = codecs.find(languageDriver);
  if (it != codecs.end()) return it->second.get();
  const CodePageInfo* info = LookupLanguageDriver(languageDriver);
  std::unique_ptr<TextCodec> codec;
  if (info) {
    auto made = TextCodec::Create(*info);
    if (made) codec = std::make_unique<TextCodec>(std::move(made).value());
  }
  return (codecs[languageDriver] = std::move(codec)).get();
}

// The record count comes from the input and may exceed the data, so the loop also stops at the
// last whole record: 200 bytes of 79-byte records give two, whatever count says.
void DecodeRecords(const dbf::Header& header, std::span<const uint8_t> rows, uint32_t count) {
  const TextCodec* codec = CodecFor(header.fixed.languageDriver);
  const size_t length = header.fixed.recordLength;
  for (uint32_t i = 0; i < count && (i + 1) * length <= rows.size(); ++i) {
    auto record = rows.subspan(i * length, length);
    for (const auto& column : header.columns) {
      std::string_view bytes = dbf::FieldBytes(record, column);
      if (column.type == 'N' || column.type == 'F') {
        auto value = dbf::DecodeNumber(bytes);
        if (value) {
          // A column may be wider than this buffer, so the width passed on is capped at its 32
          // bytes.
          char out[32];
          (void)dbf::EncodeNumber(*value, std::min(column.width, 32), std::min(column.decimals, 15), out);
        }
      } else if (codec) {
        (void)codec->ToText(dbf::TrimCharacter(bytes));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  auto header = dbf::ParseHeader(input);
  if (header) {
    // A successful parse implies that the input holds the full header, so this offset lies within
    // it.
    const size_t headerLength = header.value().fixed.headerLength;
    DecodeRecords(header.value(), input.subspan(headerLength), header.value().fixed.recordCount);
  }

  // The file layer opens by path, so the bytes go into an in-memory file reached through
  // /proc/self/fd. The descriptor has to stay open until Open has used that path.
  int fd = memfd_create("dbf-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  // write may take fewer bytes than asked, hence the loop.
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  auto file = dbf::DbfFile::Open("/proc/self/fd/" + std::to_string(fd), std::chrono::milliseconds(10));
  if (file) {
    auto rows = file.value()->Load();
    if (rows) DecodeRecords(file.value()->header(), rows.value().data, rows.value().records);
    (void)file.value()->Sync();
  }
  close(fd);
  return 0;
}
