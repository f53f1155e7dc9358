/*
 * Pulls the bytes of one named section out of an ELF image by walking its section headers. The two
 * public readers wrap a memory buffer or an open file in a Source and pass it to a short-lived
 * ElfReader, whose Find does the search. Find must settle the file class and the place and entry
 * size of the header table first, because Header and NameIs work from those members.
 */
#include "platform/automation/elf_resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

Error Fail(const std::string& what) { return MakeError(TYPE_E_CANTLOADLIBRARY, what); }

// Random access to the image: a buffer or a file, so the same header walk serves both.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; false when the range is not inside the image or the read fails.
  virtual bool Read(uint64_t offset, void* out, size_t n) const = 0;
};

class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* out, size_t n) const override {
    // Comparing n with size_ - offset avoids the sum offset + n, which could wrap for an offset
    // taken from a damaged header. With size_ 100 and offset 90, n may be at most 10.
    if (offset > size_ || n > size_ - offset) return false;
    // An empty image may have a null data_, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (n) std::memcpy(out, data_ + offset, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* out, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    auto* p = static_cast<uint8_t*>(out);
    // pread may return fewer bytes than asked for, so the loop goes on from where the last call
    // stopped.
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means end of file, which can come early if the file shrank after its size was taken;
      // without this exit the loop would not end.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Works from the last byte down, so the result does not depend on the host's byte order or on
// alignment: bytes 34 12 give 0x12, then 0x1234.
uint64_t Le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF;
constexpr uint16_t kShnLoreserve = 0xFF00;

class ElfReader {
 public:
  // Keeps only a reference, so the source must outlive the reader.
  explicit ElfReader(const Source& src) : src_(src) {}

  Result<std::vector<uint8_t>> Find(std::string_view name) {
    uint8_t ident[64] = {};
    // The header's full length depends on the class byte, so these 16 bytes are read first and the
    // whole header afterwards.
    if (!src_.Read(0, ident, 16)) return Fail("not an ELF file: truncated header");
    if (std::memcmp(ident, "\x7F" "ELF", 4) != 0) return Fail("not an ELF file");
    if (ident[4] != 1 && ident[4] != 2) return Fail("unsupported ELF class");
    if (ident[5] != 1) return Fail("unsupported ELF byte order (only little-endian files are read)");
    wide_ = ident[4] == 2;
    const size_t headerSize = wide_ ? 64 : 52;
    if (!src_.Read(0, ident, headerSize)) return Fail("damaged ELF file: truncated header");

    const uint64_t shoff = wide_ ? Le(ident + 40, 8) : Le(ident + 32, 4);
    const uint16_t shentsize = static_cast<uint16_t>(Le(ident + (wide_ ? 58 : 46), 2));
    uint64_t shnum = Le(ident + (wide_ ? 60 : 48), 2);
    uint32_t shstrndx = static_cast<uint32_t>(Le(ident + (wide_ ? 62 : 50), 2));
    if (shoff == 0) return Fail("program file has no section headers");
    shoff_ = shoff;
    shentsize_ = shentsize;
    if (shentsize_ < (wide_ ? 64u : 40u)) return Fail("damaged ELF file: bad section header size");

    // With many sections the real count and name-table index live in section header 0.
    if (shnum == 0 || shstrndx == kShnXindex) {
      // The section count is not known yet, so a count of 1 lets just index 0 through. Header
      // already relies on wide_, shoff_ and shentsize_ here.
      auto first = Header(0, /*count=*/1);
      if (!first) return first.error();
      if (shnum == 0) shnum = first.value().size;
      if (shstrndx == kShnXindex) shstrndx = first.value().link;
    } else if (shstrndx >= kShnLoreserve) {
      // Reached for 0xFF00 to 0xFFFE, values ELF reserves and that name no real section.
      return Fail("damaged ELF file: bad section name table index");
    }
    // Dividing keeps a huge 64-bit count from wrapping as a product would: a 6400-byte file with
    // 64-byte headers allows at most 100 sections. This also bounds the loop below.
    if (shnum == 0 || shnum > src_.Size() / shentsize_) return Fail("damaged ELF file: bad section count");
    shnum_ = shnum;
    if (shstrndx >= shnum_) return Fail("damaged ELF file: section name table index out of range");

    auto strtab = Header(shstrndx, shnum_);
    if (!strtab) return strtab.error();
    const SectionHeader names = strtab.value();
    if (names.type == kShtNobits) return Fail("damaged ELF file: section name table has no contents");
    // Checked once here, so NameIs can add a name offset to names.offset without wrapping.
    if (names.offset > src_.Size() || names.size > src_.Size() - names.offset)
      return Fail("damaged ELF file: section name table lies outside the file");

    for (uint64_t i = 0; i < shnum_; ++i) {
      auto h = Header(i, shnum_);
      if (!h) return h.error();
      const SectionHeader& sh = h.value();
      // A name that cannot be read counts as no match, so a bad name offset in another section
      // does not stop the search. The first match decides the result, even when that is an error.
      if (!NameIs(names, sh.name, name)) continue;
      if (sh.type == kShtNobits) return Fail("section " + std::string(name) + " has no contents");
      // Tested before the buffer is allocated, because sh.size is whatever the file claims.
      if (sh.size > kMaxResourceSize) return Fail("section " + std::string(name) + " is too large");
      std::vector<uint8_t> bytes(static_cast<size_t>(sh.size));
      if (!src_.Read(sh.offset, bytes.data(), bytes.size()))
        return Fail("damaged ELF file: section " + std::string(name) + " lies outside the file");
      return bytes;
    }
    return Fail("program file has no type library resource (section " + std::string(name) + ")");
  }

 private:
  Result<SectionHeader> Header(uint64_t index, uint64_t count) const {
    if (index >= count) return Fail("damaged ELF file: section index out of range");
    uint8_t raw[64];
    const uint64_t at = shoff_ + index * shentsize_;
    // An shoff_ past the end is refused first, since the sum above may have wrapped back into the
    // file.
    if (shoff_ > src_.Size() || !src_.Read(at, raw, wide_ ? 64 : 40))
      return Fail("damaged ELF file: section headers lie outside the file");
    SectionHeader h{};
    h.name = static_cast<uint32_t>(Le(raw, 4));
    h.type = static_cast<uint32_t>(Le(raw + 4, 4));
    if (wide_) {
      h.offset = Le(raw + 24, 8);
      h.size = Le(raw + 32, 8);
      h.link = static_cast<uint32_t>(Le(raw + 40, 4));
    } else {
      h.offset = Le(raw + 16, 4);
      h.size = Le(raw + 20, 4);
      h.link = static_cast<uint32_t>(Le(raw + 24, 4));
    }
    return h;
  }

  // Compares the zero-terminated name at `offset` in the name table with `want`.
  bool NameIs(const SectionHeader& names, uint32_t offset, std::string_view want) const {
    // The terminator must fit in the table too: the 15 characters of .rsrc.TYPELIB.1 need 16 bytes
    // from offset on.
    if (offset >= names.size || want.size() + 1 > names.size - offset) return false;
    char buf[256];
    if (want.size() + 1 > sizeof buf) return false;
    if (!src_.Read(names.offset + offset, buf, want.size() + 1)) return false;
    return std::memcmp(buf, want.data(), want.size()) == 0 && buf[want.size()] == '\0';
  }

  const Source& src_;
  bool wide_ = true;
  uint64_t shoff_ = 0;
  uint64_t shentsize_ = 0;
  uint64_t shnum_ = 0;
};

}  // namespace

bool LooksLikeElf(const uint8_t* data, size_t size) { return size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0; }

Result<std::vector<uint8_t>> ReadElfSection(const uint8_t* data, size_t size, std::string_view name) {
  // A null pointer is taken as an empty image, which Find then refuses as a truncated header.
  MemorySource src(data, data ? size : 0);
  return ElfReader(src).Find(name);
}

Result<std::vector<uint8_t>> ReadElfSectionFromFile(const std::string& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // Asking the open descriptor, not the path, makes the check apply to the same file that is read
  // below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(path + " is not a regular file");
  }
  FileSource src(fd, static_cast<uint64_t>(st.st_size));
  // FileSource does not own fd, and the result holds its own copy of the bytes, so fd can be
  // closed right after.
  auto result = ElfReader(src).Find(name);
  ::close(fd);
  return result;
}
