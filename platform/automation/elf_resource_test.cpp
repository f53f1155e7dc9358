// Finding the type library section in ELF files: 32- and 64-bit layouts, the extended section
// numbering, and headers that point outside the file.
#include "platform/automation/elf_resource.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One section for MakeElf to write. The empty section 0 and the name table are added there, so
// tests list just the sections they care about.
struct Section {
  std::string name;
  uint32_t type = 1;  // SHT_PROGBITS
  std::vector<uint8_t> bytes;
};

// Writes value lowest byte first at a fixed position, so 0x1234 with size 2 is stored as 34 12.
// The buffer grows with zeros when the field lies past its end, which lets MakeElf append headers
// and leave the fields it does not set at zero.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, int size) {
  if (out.size() < at + static_cast<size_t>(size)) out.resize(at + static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A minimal little-endian ELF file: header, section contents, the name table, section headers.
// `extendedNumbering` stores the section count and name-table index in section header 0.
std::vector<uint8_t> MakeElf(bool wide, const std::vector<Section>& sections, bool extendedNumbering = false) {
  const size_t ehsize = wide ? 64 : 52, shentsize = wide ? 64 : 40;
  std::vector<uint8_t> out(ehsize, 0);
  out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F';
  // Class 2 is the 64-bit layout and 1 the 32-bit one; the byte after it marks little-endian
  // order.
  out[4] = wide ? 2 : 1;
  out[5] = 1;
  out[6] = 1;
  // ELF reserves section index 0, so the caller's sections start at index 1 and the name table
  // comes last.
  std::vector<Section> all = {Section{"", 0, {}}};
  all.insert(all.end(), sections.begin(), sections.end());
  all.push_back(Section{".shstrtab", 3, {}});
  // The leading zero byte makes offset 0 the empty name, which section 0 uses. With the sections
  // of WithPayload, .text then starts at 1, .rsrc.TYPELIB.1 at 7 and .bss at 23.
  std::vector<uint8_t> names(1, 0);
  std::vector<uint32_t> nameOffsets;
  for (const Section& s : all) {
    nameOffsets.push_back(s.name.empty() ? 0 : static_cast<uint32_t>(names.size()));
    if (!s.name.empty()) {
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
  }
  // The name table lists its own name too, so its bytes are complete only after the loop.
  all.back().bytes = names;
  std::vector<uint64_t> offsets;
  for (const Section& s : all) {
    offsets.push_back(out.size());
    // A type 8 section states a size in its header but takes no room in the file, so the section
    // after it gets the same offset.
    if (s.type != 8) out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  }
  while (out.size() % 8) out.push_back(0);
  const size_t shoff = out.size();
  for (size_t i = 0; i < all.size(); ++i) {
    const size_t h = shoff + i * shentsize;
    Put(out, h, nameOffsets[i], 4);
    Put(out, h + 4, all[i].type, 4);
    const uint64_t size = all[i].bytes.size();
    if (wide) {
      Put(out, h + 24, offsets[i], 8);
      Put(out, h + 32, size, 8);
      // Writing the header's last field, though it is zero, makes Put extend the buffer to the
      // full 64 bytes. Otherwise the last header would end 24 bytes short and the reader would
      // refuse it.
      Put(out, h + 56, 0, 8);
    } else {
      Put(out, h + 16, offsets[i], 4);
      Put(out, h + 20, size, 4);
      Put(out, h + 36, 0, 4);
    }
  }
  const uint16_t strndx = static_cast<uint16_t>(all.size() - 1);
  if (extendedNumbering) {
    // Replaces the zero size the loop gave header 0. The file header below then holds the markers
    // 0 and 0xFFFF, which send the reader here.
    Put(out, shoff + (wide ? 32 : 20), all.size(), wide ? 8 : 4);  // sh_size of header 0
    Put(out, shoff + (wide ? 40 : 24), strndx, 4);                 // sh_link of header 0
  }
  // The file header is filled in last because the place of the section headers is known only once
  // the contents are written.
  Put(out, wide ? 40 : 32, shoff, wide ? 8 : 4);
  Put(out, wide ? 58 : 46, shentsize, 2);
  Put(out, wide ? 60 : 48, extendedNumbering ? 0 : all.size(), 2);
  Put(out, wide ? 62 : 50, extendedNumbering ? 0xFFFF : strndx, 2);
  return out;
}

const std::vector<uint8_t> kPayload = {'V', 'T', 'L', 'B', 1, 2, 3, 4, 5};

// The wanted section gets index 2, between two others, so a reader that just took the first or
// last section would fail.
std::vector<Section> WithPayload() {
  return {Section{".text", 1, {0x90, 0x90}}, Section{".rsrc.TYPELIB.1", 1, kPayload}, Section{".bss", 8, {0, 0, 0, 0}}};
}

TEST(ElfResource, FindsTheSectionIn64And32BitFiles) {
  for (bool wide : {true, false}) {
    for (bool extended : {false, true}) {
      const std::vector<uint8_t> elf = MakeElf(wide, WithPayload(), extended);
      auto found = ReadElfSection(elf.data(), elf.size(), kTypeLibSection);
      ASSERT_TRUE(found.ok()) << "wide " << wide << " extended " << extended << ": " << found.error().message;
      EXPECT_EQ(found.value(), kPayload);
    }
  }
}

TEST(ElfResource, NamesMustMatchWhole) {
  // A section whose name only starts with the wanted one is a different section.
  const std::vector<uint8_t> elf = MakeElf(true, {Section{".rsrc.TYPELIB.10", 1, kPayload}});
  // The 15 wanted characters do match here; the digit 0 stands where the terminator has to be, so
  // NameIs refuses the name.
  auto found = ReadElfSection(elf.data(), elf.size(), kTypeLibSection);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message.find("no type library resource"), std::string::npos) << found.error().message;
}

TEST(ElfResource, DamagedHeadersGiveErrors) {
  // One way to break a good file. The message is part of the expected error text, so a row passes
  // only when the intended check refuses the file.
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // The offsets are those of the 64-bit file header: 40 holds the section header offset, 58 the
  // header size, 60 the section count and 62 the name table index. The count 0xFEFF is far more
  // than the file can hold, and index 40 lies past its five sections.
  const std::vector<Row> rows = {
      {"big-endian", [](auto& e) { e[5] = 2; }, "unsupported ELF byte order"},
      {"unknown class", [](auto& e) { e[4] = 7; }, "unsupported ELF class"},
      {"no section headers", [](auto& e) { Put(e, 40, 0, 8); }, "has no section headers"},
      {"section headers past the end", [](auto& e) { Put(e, 40, e.size() + 100, 8); }, "section headers lie outside the file"},
      {"huge section header offset", [](auto& e) { Put(e, 40, ~uint64_t{0} - 10, 8); }, "section headers lie outside the file"},
      {"tiny section header size", [](auto& e) { Put(e, 58, 12, 2); }, "bad section header size"},
      {"count beyond the file", [](auto& e) { Put(e, 60, 0xFEFF, 2); }, "bad section count"},
      {"name table index out of range", [](auto& e) { Put(e, 62, 40, 2); }, "section name table index out of range"},
      {"reserved name table index", [](auto& e) { Put(e, 62, 0xFF10, 2); }, "bad section name table index"},
      {"truncated header", [](auto& e) { e.resize(30); }, "truncated header"},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh file, so damage does not add up.
    std::vector<uint8_t> elf = MakeElf(true, WithPayload());
    row.damage(elf);
    auto found = ReadElfSection(elf.data(), elf.size(), kTypeLibSection);
    ASSERT_FALSE(found.ok()) << row.name;
    EXPECT_EQ(found.code(), TYPE_E_CANTLOADLIBRARY) << row.name;
    EXPECT_NE(found.error().message.find(row.message), std::string::npos)
        << row.name << ": expected \"" << row.message << "\", got \"" << found.error().message << "\"";
  }
}

TEST(ElfResource, SectionWithoutContentsIsRefused) {
  // The header still claims nine bytes, but none were written. Returning what lies at that offset
  // would hand out the start of the name table.
  const std::vector<uint8_t> elf = MakeElf(true, {Section{".rsrc.TYPELIB.1", 8, kPayload}});
  auto found = ReadElfSection(elf.data(), elf.size(), kTypeLibSection);
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().message.find("has no contents"), std::string::npos) << found.error().message;
}

TEST(ElfResource, EveryTruncationFailsCleanly) {
  const std::vector<uint8_t> elf = MakeElf(true, WithPayload());
  // The name table's header is the last thing in the file and is needed before the search starts,
  // so even a prefix one byte short must fail.
  for (size_t n = 0; n < elf.size(); ++n) {
    auto found = ReadElfSection(elf.data(), n, kTypeLibSection);
    EXPECT_FALSE(found.ok()) << "prefix of " << n << " bytes";
  }
}

TEST(ElfResource, ReadsTheSectionOfAFileOnDisk) {
  const std::string path = std::string(VANTORO_TYPELIB_SAMPLES) + "/good-elf-object.o";
  auto found = ReadElfSectionFromFile(path, kTypeLibSection);
  ASSERT_TRUE(found.ok()) << found.error().message;
  // Must stop the test when it fails, because begin() + 4 below would run past a shorter vector.
  ASSERT_GE(found.value().size(), 4u);
  EXPECT_EQ(std::string(found.value().begin(), found.value().begin() + 4), "VTLB");

  // The running test program is a real linked ELF file without this section, so the search goes
  // through all its headers before it gives up.
  auto missing = ReadElfSectionFromFile("/proc/self/exe", kTypeLibSection);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "program file has no type library resource (section .rsrc.TYPELIB.1)");
}

}  // namespace
