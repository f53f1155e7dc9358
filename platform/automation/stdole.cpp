/*
 * Builds in memory the type library description of IUnknown and IDispatch. Build first fills the
 * table of type nodes, then describes the two interfaces, whose functions refer to return and
 * parameter types by their index in that table. The order matters: a pointee comes before its
 * pointer, and IUnknown before IDispatch, which derives from it. Stdole2Description runs Build on
 * the first call and returns the same constant object from then on.
 */
#include "platform/automation/stdole.h"

namespace {

using typelib::Function;
using typelib::Library;
using typelib::Param;
using typelib::TypeNode;

// Appends a node and returns its index; pointer nodes name their pointee, which is always added
// first, as the format requires.
uint32_t Node(Library& lib, VARTYPE vt, uint32_t arg = 0) {
  // arg matters for pointer nodes, where it is the pointee's index; the others leave it at 0. In
  // Build, void is node 5, pvoid is node 6 with arg 5, and ppvoid is node 7 with arg 6.
  lib.typeNodes.push_back(TypeNode{vt, arg});
  return static_cast<uint32_t>(lib.typeNodes.size() - 1);
}

Function Method(const char* name, MEMBERID memid, SHORT slot, uint32_t result, std::vector<Param> params) {
  Function f;
  f.name = name;
  f.memid = memid;
  f.kind = FUNC_PUREVIRTUAL;
  // A slot number counted from the start of the whole vtable, not a byte offset: IDispatch's own
  // functions begin at 3, after the three of IUnknown.
  f.vtableSlot = slot;
  f.flags = FUNCFLAG_FRESTRICTED;
  f.returnType = result;
  f.params = std::move(params);
  return f;
}

Library Build() {
  Library lib;
  lib.name = kStdole2Name;
  lib.doc = "OLE Automation";
  lib.guid = LIBID_stdole2;
  lib.major = kStdole2Major;
  lib.minor = kStdole2Minor;
  lib.syskind = SYS_WIN32;

  const uint32_t hresult = Node(lib, VT_HRESULT);
  const uint32_t ui4 = Node(lib, VT_UI4);
  const uint32_t ui2 = Node(lib, VT_UI2);
  const uint32_t uint = Node(lib, VT_UINT);
  const uint32_t i4 = Node(lib, VT_I4);
  const uint32_t voidT = Node(lib, VT_VOID);
  const uint32_t pvoid = Node(lib, VT_PTR, voidT);
  const uint32_t ppvoid = Node(lib, VT_PTR, pvoid);
  const uint32_t puint = Node(lib, VT_PTR, uint);
  const uint32_t pi4 = Node(lib, VT_PTR, i4);
  const uint32_t i1 = Node(lib, VT_I1);
  const uint32_t pi1 = Node(lib, VT_PTR, i1);
  const uint32_t ppi1 = Node(lib, VT_PTR, pi1);
  const uint32_t variant = Node(lib, VT_VARIANT);
  const uint32_t pvariant = Node(lib, VT_PTR, variant);

  typelib::Type unknown;
  unknown.name = "IUnknown";
  unknown.guid = IUnknown::iid;
  unknown.kind = TKIND_INTERFACE;
  unknown.flags = TYPEFLAG_FHIDDEN;
  unknown.vtableSize = 3;
  unknown.funcs = {
      Method("QueryInterface", 0x60000000, 0, hresult,
             {{"riid", pvoid, PARAMFLAG_FIN}, {"ppvObj", ppvoid, PARAMFLAG_FOUT}}),
      Method("AddRef", 0x60000001, 1, ui4, {}),
      Method("Release", 0x60000002, 2, ui4, {}),
  };
  lib.types.push_back(unknown);
  // IUnknown is entry 0 of both types and refs, and 0 is what IDispatch's Impl names below, so
  // nothing may be added ahead of it in either list.
  lib.refs.push_back(typelib::Ref{typelib::kNone, 0, IUnknown::iid, "IUnknown"});

  typelib::Type dispatch;
  dispatch.name = "IDispatch";
  dispatch.guid = IDispatch::iid;
  dispatch.kind = TKIND_INTERFACE;
  // Three inherited slots plus the four functions listed here; the count must be kept in step with
  // both.
  dispatch.vtableSize = 7;
  dispatch.impls = {typelib::Impl{0, 0}};
  dispatch.funcs = {
      Method("GetTypeInfoCount", 0x60010000, 3, hresult, {{"pctinfo", puint, PARAMFLAG_FOUT}}),
      Method("GetTypeInfo", 0x60010001, 4, hresult,
             {{"itinfo", uint, PARAMFLAG_FIN}, {"lcid", ui4, PARAMFLAG_FIN}, {"pptinfo", ppvoid, PARAMFLAG_FOUT}}),
      Method("GetIDsOfNames", 0x60010002, 5, hresult,
             {{"riid", pvoid, PARAMFLAG_FIN},
              {"rgszNames", ppi1, PARAMFLAG_FIN},
              {"cNames", uint, PARAMFLAG_FIN},
              {"lcid", ui4, PARAMFLAG_FIN},
              {"rgdispid", pi4, PARAMFLAG_FOUT}}),
      Method("Invoke", 0x60010003, 6, hresult,
             {{"dispidMember", i4, PARAMFLAG_FIN},
              {"riid", pvoid, PARAMFLAG_FIN},
              {"lcid", ui4, PARAMFLAG_FIN},
              {"wFlags", ui2, PARAMFLAG_FIN},
              {"pdispparams", pvoid, PARAMFLAG_FIN},
              {"pvarResult", pvariant, PARAMFLAG_FOUT},
              {"pexcepinfo", pvoid, PARAMFLAG_FOUT},
              {"puArgErr", puint, PARAMFLAG_FOUT}}),
  };
  lib.types.push_back(dispatch);
  return lib;
}

}  // namespace

const typelib::Library& Stdole2Description() {
  static const Library lib = Build();
  return lib;
}
