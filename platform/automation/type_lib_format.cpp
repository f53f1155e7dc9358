/*
 * Converts a type library model to its binary image and back. Serialize walks the model once,
 * appending fixed-size records to one buffer per section and strings to a shared table, then joins
 * the buffers behind a header whose size and directory are patched in last. Parse runs a Reader
 * that checks the section directory first; its later steps use those offsets and counts to locate
 * records and to check indices into sections not yet read. Each record layout appears twice, as a
 * run of writes and a run of reads, and both must agree in order and width.
 */
#include "platform/automation/type_lib_format.h"

#include <cstring>
#include <map>

namespace typelib {
namespace {

// Section directory order; the header holds one (offset, count) pair per section.
enum Section : int {
  kStrings,  // count is the byte size of the string area
  kLibrary,
  kImports,
  kRefs,
  kTypeNodes,
  kTypes,
  kFunctions,
  kParams,
  kVariables,
  kImpls,
  kSectionCount,
};

// 16 fixed bytes (magic 4, two version numbers of 2, total size 4, reserved 4) plus an offset and
// a count for each of the ten sections: 16 + 8 * 10 = 96.
constexpr size_t kHeaderSize = 16 + 8 * kSectionCount;
// Bytes per record, in Section order. Must equal what Serialize writes, padding included; an
// import, for example, is 16 (GUID) + 2 + 2 + 4 + 4 = 28. Strings use 1 because their count is in
// bytes.
constexpr size_t kRecordSize[kSectionCount] = {1, 48, 28, 28, 8, 64, 40, 12, 32, 8};
const char* const kSectionName[kSectionCount] = {"strings", "library", "imports",   "references", "type nodes",
                                                 "types",   "functions", "parameters", "variables", "impl types"};

// Limits that keep a damaged count from turning into a huge allocation; far above anything a
// real library holds.
constexpr uint32_t kMaxRecords = 1u << 20;
constexpr uint32_t kMaxStringBytes = 1u << 16;

// ---- writing ----

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  // Wider values are built from U8 calls, low byte first, so the image does not depend on the byte
  // order of the host. U32 and U64 split the same way: 0x11223344 is stored as 44 33 22 11.
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Guid(const GUID& g) {
    U32(g.Data1);
    U16(g.Data2);
    U16(g.Data3);
    for (uint8_t b : g.Data4) U8(b);
  }
  void Bytes(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void PadTo4() {
    while (out_.size() % 4) U8(0);
  }
  size_t Size() const { return out_.size(); }
  // Overwrites four bytes that must already exist, so a placeholder has to be written at that
  // position first.
  void Patch32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

// Interns strings into the string area; equal strings share one entry.
class StringTable {
 public:
  // The returned offset counts from the start of the string area and points at the length prefix.
  // If "abc" is added first, its entry takes 4 + 3 = 7 bytes and the next one starts at 7; entries
  // need no alignment because they are read byte by byte.
  uint32_t Add(const std::string& s) {
    auto it = offsets_.find(s);
    if (it != offsets_.end()) return it->second;
    uint32_t offset = static_cast<uint32_t>(area_.Size());
    area_.U32(static_cast<uint32_t>(s.size()));
    area_.Bytes(s);
    offsets_.emplace(s, offset);
    return offset;
  }
  // kNone marks an absent text and keeps it distinct from a present one of length 0; OptString
  // turns it back into nullopt.
  uint32_t Add(const std::optional<std::string>& s) { return s ? Add(*s) : kNone; }
  std::vector<uint8_t> Take() { return area_.Take(); }

 private:
  Writer area_;
  std::map<std::string, uint32_t> offsets_;
};

}  // namespace

// The section buffers grow side by side, because a type's members are written while the type table
// is still being built. count holds the records appended so far and so doubles as the index of the
// next one.
std::vector<uint8_t> Serialize(const Library& lib) {
  StringTable strings;
  Writer sec[kSectionCount];
  uint32_t count[kSectionCount] = {};

  Writer& l = sec[kLibrary];
  l.Guid(lib.guid);
  l.U32(lib.lcid);
  l.U32(static_cast<uint32_t>(lib.syskind));
  l.U16(lib.major);
  l.U16(lib.minor);
  l.U16(lib.flags);
  l.U16(0);
  l.U32(strings.Add(lib.name));
  l.U32(strings.Add(lib.doc));
  l.U32(strings.Add(lib.helpFile));
  l.U32(lib.helpContext);
  count[kLibrary] = 1;

  for (const Import& imp : lib.imports) {
    Writer& w = sec[kImports];
    w.Guid(imp.guid);
    w.U16(imp.major);
    w.U16(imp.minor);
    w.U32(strings.Add(imp.name));
    w.U32(strings.Add(imp.file));
    ++count[kImports];
  }
  for (const Ref& ref : lib.refs) {
    Writer& w = sec[kRefs];
    w.U32(ref.import);
    w.U32(ref.type);
    w.Guid(ref.guid);
    w.U32(strings.Add(ref.name));
    ++count[kRefs];
  }
  for (const TypeNode& node : lib.typeNodes) {
    Writer& w = sec[kTypeNodes];
    w.U16(node.vt);
    w.U16(0);
    w.U32(node.arg);
    ++count[kTypeNodes];
  }
  for (const Type& type : lib.types) {
    Writer& w = sec[kTypes];
    w.U32(strings.Add(type.name));
    w.U32(strings.Add(type.doc));
    w.U32(type.helpContext);
    w.Guid(type.guid);
    w.U16(static_cast<uint16_t>(type.kind));
    w.U16(type.flags);
    w.U16(type.major);
    w.U16(type.minor);
    w.U16(type.vtableSize);
    w.U16(0);
    // The running totals are taken before this type's members are appended, so each is the index
    // of its first member. If type 0 has 2 functions and type 1 has 3, type 1 records first 2 and
    // count 3.
    w.U32(count[kFunctions]);
    w.U32(static_cast<uint32_t>(type.funcs.size()));
    w.U32(count[kVariables]);
    w.U32(static_cast<uint32_t>(type.vars.size()));
    w.U32(count[kImpls]);
    w.U32(static_cast<uint32_t>(type.impls.size()));
    ++count[kTypes];

    for (const Function& f : type.funcs) {
      Writer& fw = sec[kFunctions];
      fw.U32(strings.Add(f.name));
      fw.U32(strings.Add(f.doc));
      fw.U32(f.helpContext);
      fw.U32(static_cast<uint32_t>(f.memid));
      fw.U16(static_cast<uint16_t>(f.kind));
      fw.U16(static_cast<uint16_t>(f.invkind));
      fw.U16(static_cast<uint16_t>(f.callconv));
      fw.U16(static_cast<uint16_t>(f.vtableSlot));
      fw.U16(f.flags);
      fw.U16(0);
      fw.U32(f.returnType);
      // The same scheme one level down: the parameters of this function follow as one contiguous
      // run from this index.
      fw.U32(count[kParams]);
      fw.U32(static_cast<uint32_t>(f.params.size()));
      ++count[kFunctions];
      for (const Param& p : f.params) {
        Writer& pw = sec[kParams];
        pw.U32(strings.Add(p.name));
        pw.U32(p.type);
        pw.U16(p.flags);
        pw.U16(0);
        ++count[kParams];
      }
    }
    for (const Variable& v : type.vars) {
      Writer& vw = sec[kVariables];
      vw.U32(strings.Add(v.name));
      vw.U32(strings.Add(v.doc));
      vw.U32(v.helpContext);
      vw.U32(static_cast<uint32_t>(v.memid));
      vw.U16(static_cast<uint16_t>(v.kind));
      vw.U16(v.flags);
      vw.U32(v.type);
      vw.U64(static_cast<uint64_t>(v.value));
      ++count[kVariables];
    }
    for (const Impl& impl : type.impls) {
      Writer& iw = sec[kImpls];
      iw.U32(impl.ref);
      iw.U32(static_cast<uint32_t>(impl.flags));
      ++count[kImpls];
    }
  }

  // Has to wait until all records are written, because writing them adds strings.
  std::vector<uint8_t> stringArea = strings.Take();
  count[kStrings] = static_cast<uint32_t>(stringArea.size());

  Writer out;
  for (char c : kMagic) out.U8(static_cast<uint8_t>(c));
  out.U16(kFormatMajor);
  out.U16(kFormatMinor);
  const size_t sizeAt = out.Size();
  out.U32(0);  // total size, patched below
  out.U32(0);  // reserved
  const size_t dirAt = out.Size();
  for (int s = 0; s < kSectionCount; ++s) {
    out.U32(0);
    out.U32(0);
  }
  for (int s = 0; s < kSectionCount; ++s) {
    // Only the string area can end off a multiple of 4. With 7 bytes from offset 96 it ends at
    // 103, one zero is added and the library record starts at 104; the recorded string count stays
    // 7.
    out.PadTo4();
    const uint32_t offset = static_cast<uint32_t>(out.Size());
    const std::vector<uint8_t> bytes = s == kStrings ? stringArea : sec[s].Take();
    for (uint8_t b : bytes) out.U8(b);
    out.Patch32(dirAt + 8 * static_cast<size_t>(s), offset);
    out.Patch32(dirAt + 8 * static_cast<size_t>(s) + 4, count[s]);
  }
  out.Patch32(sizeAt, static_cast<uint32_t>(out.Size()));
  return out.Take();
}

// ---- reading ----

namespace {

Error Damaged(const std::string& what) { return MakeError(TYPE_E_CANTLOADLIBRARY, "damaged type library: " + what); }

// Reads little-endian fields from a record whose bounds the caller has checked.
class RecordReader {
 public:
  // Each read moves p_ on, so fields must be read in file order, and padding between them has to
  // be read to be skipped.
  explicit RecordReader(const uint8_t* p) : p_(p) {}
  uint8_t U8() { return *p_++; }
  uint16_t U16() {
    uint16_t v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    p_ += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t v = static_cast<uint32_t>(p_[0]) | (static_cast<uint32_t>(p_[1]) << 8) |
                 (static_cast<uint32_t>(p_[2]) << 16) | (static_cast<uint32_t>(p_[3]) << 24);
    p_ += 4;
    return v;
  }
  uint64_t U64() {
    // Two statements fix the order of the reads; inside one expression either call could be
    // evaluated first.
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | (hi << 32);
  }
  GUID Guid() {
    GUID g{};
    g.Data1 = U32();
    g.Data2 = U16();
    g.Data3 = U16();
    for (uint8_t& b : g.Data4) b = U8();
    return g;
  }

 private:
  const uint8_t* p_;
};

// Decodes each sequence instead of only checking its shape, since the value decides whether it is
// allowed. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC, above the three-byte minimum
// 0x800, so it passes.
bool ValidUtf8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Comes before the continuation bytes are touched, as a lead byte may be the last byte of the
    // string.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to 0xD800, a
    // surrogate; both are refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Borrows the image, so the data must stay valid until Read returns; the Library it gives holds
// its own strings.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  Result<Library> Read() {
    // Must run first, as it fills offset_ and count_. With those known, a reference can be checked
    // against the number of types before any type is read.
    TRY(ReadHeader());
    Library lib;
    TRY(ReadLibrary(&lib));
    TRY(ReadImports(&lib));
    TRY(ReadRefs(&lib));
    TRY(ReadTypeNodes(&lib));
    TRY(ReadTypes(&lib));
    return lib;
  }

 private:
  Result<void> ReadHeader() {
    // Eight bytes are enough for magic and version. The version is judged before the full header
    // length, so a short image of another major version is reported as unsupported and not as
    // truncated.
    if (size_ < 8) return Damaged("truncated header");
    if (std::memcmp(data_, kMagic, 4) != 0) return Damaged("bad magic");
    RecordReader r(data_ + 4);
    const uint16_t major = r.U16();
    r.U16();  // A newer minor version only adds what an older reader may ignore.
    if (major != kFormatMajor)
      return Damaged("unsupported format version " + std::to_string(major) + " (this reader knows " +
                     std::to_string(kFormatMajor) + ")");
    if (size_ < kHeaderSize) return Damaged("truncated header");
    const uint32_t total = r.U32();
    // The image may sit in a larger buffer (a padded section); it must not claim more than it has.
    if (total < kHeaderSize || total > size_) return Damaged("size field " + std::to_string(total) + " does not fit the file");
    // From here on, bytes after the image count as out of bounds even if the buffer is longer.
    size_ = total;
    r.U32();
    for (int s = 0; s < kSectionCount; ++s) {
      offset_[s] = r.U32();
      count_[s] = r.U32();
      const uint64_t limit = s == kStrings ? (uint64_t{kMaxRecords} * 64) : kMaxRecords;
      if (count_[s] > limit) return Damaged(std::string(kSectionName[s]) + " count out of range");
      // Computed in 64 bits because 32 could wrap: offset 0xFFFFFFF0 with 4 type nodes ends at
      // 0x100000010, which would look like 0x10. The lower limit on the offset keeps sections,
      // empty ones included, out of the header.
      const uint64_t end = uint64_t{offset_[s]} + uint64_t{count_[s]} * kRecordSize[s];
      if (offset_[s] < kHeaderSize || end > size_) return Damaged(std::string(kSectionName[s]) + " section out of bounds");
    }
    if (count_[kLibrary] != 1) return Damaged("library record missing");
    return {};
  }

  // Does no checking: index must be below count_[section], which the callers ensure through their
  // loop bounds or Range.
  const uint8_t* Record(int section, uint32_t index) const {
    return data_ + offset_[section] + static_cast<size_t>(index) * kRecordSize[section];
  }

  // A string reference: kNone, or the offset of a (length, bytes) entry in the string area.
  Result<std::optional<std::string>> OptString(uint32_t ref, const char* what) const {
    if (ref == kNone) return std::optional<std::string>();
    const uint64_t area = count_[kStrings];
    // ref may be close to 2^32, hence the 64-bit sum. The length prefix must lie inside the area
    // before it can be read and tested itself; in an area of 7 bytes, ref 0 allows a length of at
    // most 3.
    if (uint64_t{ref} + 4 > area) return Damaged(std::string(what) + " string offset out of bounds");
    const uint8_t* p = data_ + offset_[kStrings] + ref;
    const uint32_t len = RecordReader(p).U32();
    if (len > kMaxStringBytes || uint64_t{ref} + 4 + len > area) return Damaged(std::string(what) + " string length out of bounds");
    if (!ValidUtf8(p + 4, len)) return Damaged(std::string(what) + " string is not UTF-8");
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(p + 4), len));
  }
  Result<std::string> String(uint32_t ref, const char* what) const {
    // Ruling out kNone first is what makes dereferencing the optional below valid.
    if (ref == kNone) return Damaged(std::string(what) + " has no name");
    auto s = OptString(ref, what);
    if (!s) return s.error();
    return std::move(*s.value());
  }

  Result<void> Range(int section, uint32_t first, uint32_t n, const char* what) const {
    // first may equal the count when n is 0, which is how Serialize writes an empty run at the end
    // of a section.
    if (uint64_t{first} + n > count_[section]) return Damaged(std::string(what) + " range out of bounds");
    return {};
  }
  Result<void> NodeIndex(uint32_t index, const char* what) const {
    if (index >= count_[kTypeNodes]) return Damaged(std::string(what) + " type index out of range");
    return {};
  }

// Evaluates expr once, which matters because its arguments often contain r.U32() and that moves
// the reader. On error lhs is left untouched and the enclosing function returns.
#define ASSIGN_OR_RETURN(lhs, expr)        \
  do {                                     \
    auto assign_result_ = (expr);          \
    if (!assign_result_) return assign_result_.error(); \
    lhs = std::move(assign_result_).value(); \
  } while (0)

  Result<void> ReadLibrary(Library* lib) {
    RecordReader r(Record(kLibrary, 0));
    lib->guid = r.Guid();
    lib->lcid = r.U32();
    const uint32_t syskind = r.U32();
    if (syskind > SYS_WIN64) return Damaged("unknown target system");
    lib->syskind = static_cast<SYSKIND>(syskind);
    lib->major = r.U16();
    lib->minor = r.U16();
    lib->flags = r.U16();
    r.U16();
    ASSIGN_OR_RETURN(lib->name, String(r.U32(), "library"));
    ASSIGN_OR_RETURN(lib->doc, OptString(r.U32(), "library help"));
    ASSIGN_OR_RETURN(lib->helpFile, OptString(r.U32(), "library help file"));
    lib->helpContext = r.U32();
    return {};
  }

  Result<void> ReadImports(Library* lib) {
    for (uint32_t i = 0; i < count_[kImports]; ++i) {
      RecordReader r(Record(kImports, i));
      Import imp;
      imp.guid = r.Guid();
      imp.major = r.U16();
      imp.minor = r.U16();
      ASSIGN_OR_RETURN(imp.name, String(r.U32(), "import"));
      ASSIGN_OR_RETURN(imp.file, String(r.U32(), "import file"));
      lib->imports.push_back(std::move(imp));
    }
    return {};
  }

  Result<void> ReadRefs(Library* lib) {
    for (uint32_t i = 0; i < count_[kRefs]; ++i) {
      RecordReader r(Record(kRefs, i));
      Ref ref;
      ref.import = r.U32();
      ref.type = r.U32();
      ref.guid = r.Guid();
      ASSIGN_OR_RETURN(ref.name, String(r.U32(), "reference"));
      // The import field decides what is checked: kNone makes type an index into this library's
      // own types, otherwise import itself must name a record and type is not tested, as the type
      // is found by its GUID.
      if (ref.import == kNone ? ref.type >= count_[kTypes] : ref.import >= count_[kImports])
        return Damaged("reference " + std::to_string(i) + " points outside the library");
      lib->refs.push_back(std::move(ref));
    }
    return {};
  }

  Result<void> ReadTypeNodes(Library* lib) {
    for (uint32_t i = 0; i < count_[kTypeNodes]; ++i) {
      RecordReader r(Record(kTypeNodes, i));
      TypeNode node;
      node.vt = r.U16();
      r.U16();
      node.arg = r.U32();
      // With node 0 as VT_I4, node 1 may be VT_PTR with arg 0, while arg 1 would name itself and
      // is refused. Node 0 can therefore be neither a pointer nor an array.
      if (node.vt == VT_PTR || node.vt == VT_SAFEARRAY) {
        // Pointing only backwards makes every description finite.
        if (node.arg >= i) return Damaged("type node " + std::to_string(i) + " points forward");
      } else if (node.vt == VT_USERDEFINED) {
        if (node.arg >= count_[kRefs]) return Damaged("type node " + std::to_string(i) + " names no reference");
      } else if ((node.vt & ~VT_TYPEMASK) != 0 || node.vt > VT_LPWSTR) {
        // Modifier bits such as VT_BYREF end up here, as do codes above VT_LPWSTR.
        return Damaged("type node " + std::to_string(i) + " has an unknown variant type");
      }
      lib->typeNodes.push_back(node);
    }
    return {};
  }

  Result<void> ReadTypes(Library* lib) {
    for (uint32_t i = 0; i < count_[kTypes]; ++i) {
      RecordReader r(Record(kTypes, i));
      Type type;
      ASSIGN_OR_RETURN(type.name, String(r.U32(), "type"));
      ASSIGN_OR_RETURN(type.doc, OptString(r.U32(), "type help"));
      type.helpContext = r.U32();
      type.guid = r.Guid();
      const uint16_t kind = r.U16();
      if (kind > TKIND_UNION) return Damaged("type " + type.name + " has an unknown kind");
      type.kind = static_cast<TYPEKIND>(kind);
      type.flags = r.U16();
      type.major = r.U16();
      type.minor = r.U16();
      // flags and vtableSize have to be filled in before the functions are read, because
      // ReadFunction checks vtable slots against them.
      type.vtableSize = r.U16();
      r.U16();
      const uint32_t firstFunc = r.U32(), nFuncs = r.U32();
      const uint32_t firstVar = r.U32(), nVars = r.U32();
      const uint32_t firstImpl = r.U32(), nImpls = r.U32();
      // Checking whole runs here lets the loops below fetch records by index without further
      // tests.
      TRY(Range(kFunctions, firstFunc, nFuncs, "function"));
      TRY(Range(kVariables, firstVar, nVars, "variable"));
      TRY(Range(kImpls, firstImpl, nImpls, "impl type"));
      // TYPEATTR holds these counts as 16-bit WORDs, so 65535 is the largest it can express.
      if (nFuncs > 0xFFFF || nVars > 0xFFFF || nImpls > 0xFFFF) return Damaged("type " + type.name + " has too many members");
      for (uint32_t f = 0; f < nFuncs; ++f) {
        Function func;
        TRY(ReadFunction(firstFunc + f, type, &func));
        type.funcs.push_back(std::move(func));
      }
      for (uint32_t v = 0; v < nVars; ++v) {
        Variable var;
        TRY(ReadVariable(firstVar + v, &var));
        type.vars.push_back(std::move(var));
      }
      for (uint32_t m = 0; m < nImpls; ++m) {
        RecordReader ir(Record(kImpls, firstImpl + m));
        Impl impl;
        impl.ref = ir.U32();
        impl.flags = static_cast<INT>(ir.U32());
        if (impl.ref >= count_[kRefs]) return Damaged("impl type of " + type.name + " names no reference");
        type.impls.push_back(impl);
      }
      lib->types.push_back(std::move(type));
    }
    return {};
  }

  Result<void> ReadFunction(uint32_t index, const Type& owner, Function* f) {
    RecordReader r(Record(kFunctions, index));
    ASSIGN_OR_RETURN(f->name, String(r.U32(), "function"));
    ASSIGN_OR_RETURN(f->doc, OptString(r.U32(), "function help"));
    f->helpContext = r.U32();
    f->memid = static_cast<MEMBERID>(r.U32());
    const uint16_t kind = r.U16(), invkind = r.U16(), callconv = r.U16();
    if (kind > FUNC_DISPATCH) return Damaged("function " + f->name + " has an unknown kind");
    // The invoke kinds are separate bits (1, 2, 4, 8), so a range test would let combinations such
    // as 3 through.
    if (invkind != INVOKE_FUNC && invkind != INVOKE_PROPERTYGET && invkind != INVOKE_PROPERTYPUT &&
        invkind != INVOKE_PROPERTYPUTREF)
      return Damaged("function " + f->name + " has an unknown invoke kind");
    if (callconv != CC_CDECL && callconv != CC_STDCALL) return Damaged("function " + f->name + " has an unknown calling convention");
    f->kind = static_cast<FUNCKIND>(kind);
    f->invkind = static_cast<INVOKEKIND>(invkind);
    f->callconv = static_cast<CALLCONV>(callconv);
    // A stored 0xFFFF becomes -1 here, which is why the test below also looks for negative slots.
    f->vtableSlot = static_cast<SHORT>(r.U16());
    // A slot outside the vtable would make a call through it read past the table.
    const bool inVtable = f->kind != FUNC_DISPATCH || (owner.flags & TYPEFLAG_FDUAL);
    // Valid slots run from 0 to vtableSize - 1. FUNC_DISPATCH methods of an owner without
    // TYPEFLAG_FDUAL skip the test.
    if (inVtable && (f->vtableSlot < 0 || f->vtableSlot >= owner.vtableSize))
      return Damaged("function " + f->name + " has a vtable slot outside its interface");
    f->flags = r.U16();
    r.U16();
    f->returnType = r.U32();
    TRY(NodeIndex(f->returnType, "function result"));
    const uint32_t first = r.U32(), n = r.U32();
    TRY(Range(kParams, first, n, "parameter"));
    // Keeps the count within a signed 16-bit value, the type of cParams in FUNCDESC.
    if (n > 0x7FFF) return Damaged("function " + f->name + " has too many parameters");
    for (uint32_t p = 0; p < n; ++p) {
      RecordReader pr(Record(kParams, first + p));
      Param param;
      ASSIGN_OR_RETURN(param.name, String(pr.U32(), "parameter"));
      param.type = pr.U32();
      TRY(NodeIndex(param.type, "parameter"));
      param.flags = pr.U16();
      f->params.push_back(std::move(param));
    }
    return {};
  }

  Result<void> ReadVariable(uint32_t index, Variable* v) {
    RecordReader r(Record(kVariables, index));
    ASSIGN_OR_RETURN(v->name, String(r.U32(), "variable"));
    ASSIGN_OR_RETURN(v->doc, OptString(r.U32(), "variable help"));
    v->helpContext = r.U32();
    v->memid = static_cast<MEMBERID>(r.U32());
    const uint16_t kind = r.U16();
    if (kind > VAR_DISPATCH) return Damaged("variable " + v->name + " has an unknown kind");
    v->kind = static_cast<VARKIND>(kind);
    v->flags = r.U16();
    v->type = r.U32();
    TRY(NodeIndex(v->type, "variable"));
    // Stored as a two's complement bit pattern, so -1 is written as eight FF bytes and comes back
    // as -1.
    v->value = static_cast<int64_t>(r.U64());
    return {};
  }

#undef ASSIGN_OR_RETURN

  const uint8_t* data_;
  // The buffer size at first, then the image's own size field once ReadHeader has accepted it.
  size_t size_;
  uint32_t offset_[kSectionCount] = {};
  uint32_t count_[kSectionCount] = {};
};

}  // namespace

Result<Library> Parse(const uint8_t* data, size_t size) {
  // A null pointer must be stopped here, as ReadHeader would read through it whenever size is 8 or
  // more.
  if (data == nullptr) return Damaged("truncated header");
  return Reader(data, size).Read();
}

}  // namespace typelib
