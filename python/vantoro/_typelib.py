"""Reads what a script needs from a binary type library (docs/typelib-format.md): the
members of an interface and the event interface of a class."""

import struct
import uuid

TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS = 3, 4, 5
INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF = 1, 2, 4, 8
IMPLTYPEFLAG_FDEFAULT, IMPLTYPEFLAG_FSOURCE = 1, 2
PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL = 1, 2, 8

_SIZES = [None, 48, 28, 28, 8, 64, 40, 12, 32, 8]


class TypeLibError(Exception):
    pass


class Member:
    def __init__(self, name, memid, invkind, params):
        self.name = name
        self.memid = memid
        self.invkind = invkind
        self.params = params   # [(name, flags)]

    @property
    def inputs(self):
        return [n for n, f in self.params if not (f & PARAMFLAG_FOUT) or (f & PARAMFLAG_FIN)]


class TypeInfo:
    def __init__(self, name, guid, kind, flags, members, impls):
        self.name = name
        self.guid = guid
        self.kind = kind
        self.flags = flags
        self.members = members
        self.impls = impls      # [(guid, IMPLTYPEFLAG_*)]

    def by_id(self, memid):
        for m in self.members:
            if m.memid == memid:
                return m
        return None

    def by_name(self, name):
        low = name.lower()
        return [m for m in self.members if m.name.lower() == low]


class TypeLib:
    def __init__(self, data):
        data = bytes(data)
        if len(data) < 96 or data[:4] != b"VTLB":
            raise TypeLibError("not a type library")
        major, _, size = struct.unpack_from("<HHI", data, 4)
        if major != 1 or size > len(data):
            raise TypeLibError("unsupported type library")
        self._d = data[:size]
        self._sections = [struct.unpack_from("<II", data, 16 + 8 * i) for i in range(10)]
        for i, (off, count) in enumerate(self._sections):
            length = count if i == 0 else count * _SIZES[i]
            if off + length > size:
                raise TypeLibError("section %d out of bounds" % i)
        lib = self._record(1, 0)
        self.guid = uuid.UUID(bytes_le=lib[:16])
        self.major, self.minor = struct.unpack_from("<HH", lib, 24)
        self.name = self._string(struct.unpack_from("<I", lib, 32)[0])
        self.types = [self._type(i) for i in range(self._sections[5][1])]

    def _record(self, section, index):
        off, count = self._sections[section]
        if index >= count:
            raise TypeLibError("index out of range")
        size = _SIZES[section]
        return self._d[off + index * size: off + (index + 1) * size]

    def _string(self, ref):
        if ref == 0xFFFFFFFF:
            return None
        off, length = self._sections[0]
        if ref + 4 > length:
            raise TypeLibError("string out of bounds")
        n = struct.unpack_from("<I", self._d, off + ref)[0]
        if ref + 4 + n > length:
            raise TypeLibError("string out of bounds")
        return self._d[off + ref + 4: off + ref + 4 + n].decode("utf-8")

    def _type(self, i):
        rec = self._record(5, i)
        name = self._string(struct.unpack_from("<I", rec, 0)[0])
        guid = uuid.UUID(bytes_le=rec[12:28])
        kind, flags = struct.unpack_from("<HH", rec, 28)
        ffirst, fcount, _, _, ifirst, icount = struct.unpack_from("<IIIIII", rec, 40)
        members = []
        for f in range(ffirst, ffirst + fcount):
            fr = self._record(6, f)
            fname = self._string(struct.unpack_from("<I", fr, 0)[0])
            memid, _, invkind = struct.unpack_from("<iHH", fr, 12)
            pfirst, pcount = struct.unpack_from("<II", fr, 32)
            params = []
            for p in range(pfirst, pfirst + pcount):
                pr = self._record(7, p)
                params.append((self._string(struct.unpack_from("<I", pr, 0)[0]), struct.unpack_from("<H", pr, 8)[0]))
            members.append(Member(fname, memid, invkind, params))
        impls = []
        for k in range(ifirst, ifirst + icount):
            ref, iflags = struct.unpack_from("<Ii", self._record(9, k), 0)
            rr = self._record(3, ref)
            impls.append((uuid.UUID(bytes_le=rr[8:24]), iflags))
        return TypeInfo(name, guid, kind, flags, members, impls)

    def find(self, guid):
        for t in self.types:
            if t.guid == guid and t.kind != TKIND_COCLASS:
                return t
        return None

    def coclass_of(self, interface, clsid=None):
        for t in self.types:
            if t.kind != TKIND_COCLASS:
                continue
            if clsid is not None and t.guid == clsid:
                return t
        for t in self.types:
            if t.kind == TKIND_COCLASS and any(g == interface and not f & IMPLTYPEFLAG_FSOURCE for g, f in t.impls):
                return t
        return None

    def default_source(self, coclass):
        for g, f in coclass.impls:
            if f & IMPLTYPEFLAG_FSOURCE and f & IMPLTYPEFLAG_FDEFAULT:
                return self.find(g)
        for g, f in coclass.impls:
            if f & IMPLTYPEFLAG_FSOURCE:
                return self.find(g)
        return None
