// The binary type library format: an in-memory model of one library, its writer and its checked
// reader. The byte layout is described in docs/typelib-format.md; this header and that document
// change together, and a change of layout raises kFormatMajor.
//
// The model mirrors the file: type descriptions (TYPEDESC trees) are a flat table of nodes, and
// references to other types (base interfaces, implemented interfaces, user-defined parameter types)
// go through a table of references, so the reader can check every index once.
//
// Everything here is plain data with value semantics; no function keeps a pointer to its input.
// Thread-safe as far as the standard containers are (concurrent reads of one model are fine).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/type_info.h"
#include "platform/com/result.h"

namespace typelib {

inline constexpr uint32_t kNone = 0xFFFFFFFF;
inline constexpr char kMagic[4] = {'V', 'T', 'L', 'B'};
inline constexpr uint16_t kFormatMajor = 1;
inline constexpr uint16_t kFormatMinor = 0;

// One node of a type description. VT_PTR and VT_SAFEARRAY point at the node `arg`, which always
// comes earlier in the table (so a description can never loop); VT_USERDEFINED names the
// reference `arg`; every other type ignores `arg` (written as 0).
struct TypeNode {
  VARTYPE vt = VT_EMPTY;
  uint32_t arg = 0;
  friend bool operator==(const TypeNode&, const TypeNode&) = default;
};

// A library whose types this one refers to.
struct Import {
  GUID guid = GUID_NULL;
  WORD major = 0;
  WORD minor = 0;
  std::string name;  // library name, "stdole2"
  std::string file;  // file name as it was imported, "STDOLE2.TLB"
  friend bool operator==(const Import&, const Import&) = default;
};

// A type referred to from this library: a type of its own (import == kNone, type = its index) or
// a type of an imported library, found there by its GUID.
struct Ref {
  uint32_t import = kNone;
  uint32_t type = 0;
  GUID guid = GUID_NULL;
  std::string name;
  friend bool operator==(const Ref&, const Ref&) = default;
};

struct Param {
  std::string name;
  uint32_t type = 0;  // index into Library::typeNodes
  USHORT flags = PARAMFLAG_NONE;
  friend bool operator==(const Param&, const Param&) = default;
};

struct Function {
  std::string name;
  std::optional<std::string> doc;
  DWORD helpContext = 0;
  MEMBERID memid = 0;
  FUNCKIND kind = FUNC_PUREVIRTUAL;
  INVOKEKIND invkind = INVOKE_FUNC;
  CALLCONV callconv = CC_STDCALL;
  SHORT vtableSlot = 0;  // slot index; 0 for the methods of a pure dispatch interface
  WORD flags = 0;
  uint32_t returnType = 0;  // index into Library::typeNodes
  std::vector<Param> params;
  friend bool operator==(const Function&, const Function&) = default;
};

// An enumeration member: a VAR_CONST with an integer value.
struct Variable {
  std::string name;
  std::optional<std::string> doc;
  DWORD helpContext = 0;
  MEMBERID memid = 0;
  VARKIND kind = VAR_CONST;
  WORD flags = 0;
  uint32_t type = 0;  // index into Library::typeNodes
  int64_t value = 0;
  friend bool operator==(const Variable&, const Variable&) = default;
};

struct Impl {
  uint32_t ref = 0;  // index into Library::refs
  INT flags = 0;     // IMPLTYPEFLAG_*
  friend bool operator==(const Impl&, const Impl&) = default;
};

// One type description as declared. A dual interface is stored once, as TKIND_INTERFACE with
// TYPEFLAG_FDUAL; the runtime presents its dispatch view as the library's entry.
struct Type {
  std::string name;
  std::optional<std::string> doc;
  DWORD helpContext = 0;
  GUID guid = GUID_NULL;
  TYPEKIND kind = TKIND_INTERFACE;
  WORD flags = 0;
  WORD major = 0;
  WORD minor = 0;
  WORD vtableSize = 0;  // slots, inherited ones included (interfaces and dispatch interfaces)
  std::vector<Function> funcs;
  std::vector<Variable> vars;
  std::vector<Impl> impls;  // the base interface, or a coclass's implemented interfaces
  friend bool operator==(const Type&, const Type&) = default;
};

struct Library {
  std::string name;
  std::optional<std::string> doc;
  std::optional<std::string> helpFile;
  DWORD helpContext = 0;
  GUID guid = GUID_NULL;
  LCID lcid = 0;
  SYSKIND syskind = SYS_WIN32;
  WORD major = 0;
  WORD minor = 0;
  WORD flags = 0;  // LIBFLAG_*
  std::vector<Import> imports;
  std::vector<Ref> refs;
  std::vector<TypeNode> typeNodes;
  std::vector<Type> types;
  friend bool operator==(const Library&, const Library&) = default;
};

// Writes the model in the binary format. The model must satisfy what Parse checks (indices in
// range, names present); the compiler guarantees that for what it builds.
std::vector<uint8_t> Serialize(const Library& library);

// Reads and checks a library image: every offset, count, index and string is checked against the
// image before it is used. Any damage gives TYPE_E_CANTLOADLIBRARY with a message that names
// what is wrong ("bad magic", "truncated header", ...); it never reads outside [data, data+size).
Result<Library> Parse(const uint8_t* data, size_t size);

}  // namespace typelib
