"""Frames and values of the RPC connection (docs/wire-protocol.md)."""

import struct
import uuid

HELLO, CALL, REPLY, RELEASE, PING, PONG, GOODBYE = 1, 2, 3, 4, 5, 6, 7
HELLO_MAGIC = 0x43505256
STANDALONE_MAGIC = 0x46524F56
CHAINS_NONCE = 0x534E49414843
MAX_BODY = 64 * 1024 * 1024

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 1, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN = 9, 10, 11, 12, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23
VT_CLSID = 72
VT_ARRAY = 0x2000

GUID_NULL = uuid.UUID(int=0)
IID_IUnknown = uuid.UUID("00000000-0000-0000-C000-000000000046")
IID_IDispatch = uuid.UUID("00020400-0000-0000-C000-000000000046")
IID_IConnectionPointContainer = uuid.UUID("B196B284-BAB4-101A-B69C-00AA00341D07")
IID_IConnectionPoint = uuid.UUID("B196B286-BAB4-101A-B69C-00AA00341D07")

_SCALAR = {
    VT_I1: "<b", VT_UI1: "<B", VT_I2: "<h", VT_UI2: "<H", VT_BOOL: "<h",
    VT_I4: "<i", VT_UI4: "<I", VT_INT: "<i", VT_UINT: "<I", VT_R4: "<f", VT_ERROR: "<i",
    VT_I8: "<q", VT_UI8: "<Q", VT_R8: "<d", VT_CY: "<q", VT_DATE: "<d",
}


class Malformed(Exception):
    """A frame that does not decode."""


def guid_text(g):
    return "{" + str(g).upper() + "}"


class Typed:
    """A value with an explicit automation type, for where the natural mapping is not wanted."""

    __slots__ = ("vt", "value")

    def __init__(self, vt, value=None):
        self.vt = vt
        self.value = value

    def __repr__(self):
        return "Typed(%d, %r)" % (self.vt, self.value)


class Array:
    """A safe array as it travels: element type, (count, lower bound) per dimension, elements in
    storage order (the first dimension varies fastest)."""

    __slots__ = ("vt", "dims", "items")

    def __init__(self, vt, dims, items):
        self.vt = vt
        self.dims = dims
        self.items = items

    def to_list(self, convert=lambda v: v):
        if self.dims is None:
            return None
        items = [convert(v) for v in self.items]
        if len(self.dims) == 1:
            return items
        # Nested lists, dimension 1 outermost.
        strides = []
        s = 1
        for count, _ in self.dims:
            strides.append(s)
            s *= count

        def nest(level, offset):
            count = self.dims[level][0]
            if level == len(self.dims) - 1:
                return [items[offset + i * strides[level]] for i in range(count)]
            return [nest(level + 1, offset + i * strides[level]) for i in range(count)]

        return nest(0, 0)


class Ref:
    """An object reference."""

    __slots__ = ("apartment", "endpoint", "oid", "iid", "form", "libid", "major", "minor")

    def __init__(self, apartment, endpoint, oid, iid, form=0, libid=GUID_NULL, major=0, minor=0):
        self.apartment = apartment
        self.endpoint = endpoint
        self.oid = oid
        self.iid = iid
        self.form = form
        self.libid = libid
        self.major = major
        self.minor = minor


class Writer:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v): self.b += struct.pack("<B", v); return self
    def u16(self, v): self.b += struct.pack("<H", v); return self
    def u32(self, v): self.b += struct.pack("<I", v); return self
    def i32(self, v): self.b += struct.pack("<i", v); return self
    def u64(self, v): self.b += struct.pack("<Q", v); return self
    def guid(self, g): self.b += g.bytes_le; return self

    def utf8(self, s):
        data = s.encode("utf-8")
        self.u32(len(data))
        self.b += data
        return self

    def wstr(self, s):
        if s is None:
            return self.u32(0xFFFFFFFF)
        data = s.encode("utf-16-le", "surrogatepass")
        self.u32(len(data) // 2)
        self.b += data
        return self

    def ref_body(self, r):
        self.guid(r.apartment).utf8(r.endpoint).u64(r.oid).guid(r.iid).u8(r.form)
        self.guid(r.libid).u16(r.major).u16(r.minor)
        return self


class Reader:
    def __init__(self, data):
        self.d = memoryview(bytes(data))
        self.p = 0

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise Malformed("body too short")
        v = self.d[self.p:self.p + n]
        self.p += n
        return v

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def u8(self): return self.unpack("<B")
    def u16(self): return self.unpack("<H")
    def u32(self): return self.unpack("<I")
    def i32(self): return self.unpack("<i")
    def u64(self): return self.unpack("<Q")
    def guid(self): return uuid.UUID(bytes_le=bytes(self.take(16)))

    def utf8(self):
        return bytes(self.take(self.u32())).decode("utf-8")

    def wstr(self):
        n = self.u32()
        if n == 0xFFFFFFFF:
            return None
        return bytes(self.take(2 * n)).decode("utf-16-le", "surrogatepass")

    def ref_body(self):
        r = Ref(self.guid(), self.utf8(), self.u64(), self.guid(), self.u8())
        r.libid, r.major, r.minor = self.guid(), self.u16(), self.u16()
        return r

    def done(self):
        if self.p != len(self.d):
            raise Malformed("body too long")


# Values. Encoding takes the natural Python mapping or a Typed/Array; object references go
# through on_object(obj) -> Ref (or None for a null reference), decoding through on_ref(Ref).

def natural_vt(v):
    if v is None:
        return VT_EMPTY
    if isinstance(v, Typed):
        return v.vt
    if isinstance(v, Array):
        return VT_ARRAY | v.vt
    if isinstance(v, bool):
        return VT_BOOL
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return VT_I4
        if -2**63 <= v < 2**63:
            return VT_I8
        raise OverflowError("%d does not fit 64 bits" % v)
    if isinstance(v, float):
        return VT_R8
    if isinstance(v, str):
        return VT_BSTR
    if isinstance(v, uuid.UUID):
        return VT_CLSID
    if isinstance(v, (list, tuple)):
        return VT_ARRAY | VT_VARIANT
    if isinstance(v, (bytes, bytearray)):
        return VT_ARRAY | VT_UI1
    if hasattr(v, "_vantoro_ref"):
        return VT_DISPATCH
    raise TypeError("no automation type for %r" % (type(v).__name__,))


def write_value(w, v, on_object, depth=0):
    if depth > 32:
        raise ValueError("values nested too deep")
    vt = natural_vt(v)
    w.u16(vt)
    write_data(w, vt, v.value if isinstance(v, Typed) else v, on_object, depth)


def write_data(w, vt, v, on_object, depth):
    if vt & VT_ARRAY:
        elem = vt & ~VT_ARRAY
        if isinstance(v, Array):
            arr = v
        elif v is None:
            arr = Array(elem, None, [])
        elif isinstance(v, (bytes, bytearray)):
            arr = Array(elem, [(len(v), 0)], list(v))
        else:
            arr = Array(elem, [(len(v), 0)], list(v))
        if arr.dims is None:
            w.u16(0)
            return
        w.u16(len(arr.dims))
        for count, lbound in arr.dims:
            w.u32(count)
            w.i32(lbound)
        for item in arr.items:
            if elem == VT_VARIANT:
                write_value(w, item, on_object, depth + 2)
            else:
                write_data(w, elem, item.value if isinstance(item, Typed) else item, on_object, depth + 1)
        return
    if vt in (VT_EMPTY, VT_NULL):
        return
    if vt == VT_BOOL:
        w.b += struct.pack("<h", -1 if v else 0)
    elif vt in _SCALAR:
        w.b += struct.pack(_SCALAR[vt], v)
    elif vt == VT_BSTR:
        w.wstr(v)
    elif vt in (VT_DISPATCH, VT_UNKNOWN):
        r = on_object(v) if v is not None else None
        if r is None:
            w.u8(0)
        else:
            w.u8(1)
            w.ref_body(r)
    elif vt == VT_CLSID:
        w.guid(v)
    elif vt == VT_VARIANT:
        write_value(w, v, on_object, depth + 1)
    else:
        raise ValueError("type %d cannot travel" % vt)


def read_value(r, on_ref, depth=0):
    if depth > 32:
        raise Malformed("values nested too deep")
    vt = r.u16()
    return vt, read_data(r, vt, on_ref, depth)


def read_data(r, vt, on_ref, depth):
    if vt & VT_ARRAY:
        elem = vt & ~VT_ARRAY
        n = r.u16()
        if n == 0:
            return Array(elem, None, [])
        if n > 8:
            raise Malformed("too many dimensions")
        dims = [(r.u32(), r.i32()) for _ in range(n)]
        total = 1
        for count, _ in dims:
            total *= count
        if total > 16777216:
            raise Malformed("array too large")
        items = []
        for _ in range(total):
            if elem == VT_VARIANT:
                items.append(read_value(r, on_ref, depth + 2)[1])
            else:
                items.append(read_data(r, elem, on_ref, depth + 1))
        return Array(elem, dims, items)
    if vt in (VT_EMPTY, VT_NULL):
        return None
    if vt == VT_BOOL:
        return r.unpack("<h") != 0
    if vt == VT_ERROR:
        return Typed(VT_ERROR, r.unpack("<i"))
    if vt in _SCALAR:
        return r.unpack(_SCALAR[vt])
    if vt == VT_BSTR:
        return r.wstr()
    if vt in (VT_DISPATCH, VT_UNKNOWN):
        if r.u8() == 0:
            return None
        return on_ref(r.ref_body())
    if vt == VT_CLSID:
        return r.guid()
    if vt == VT_VARIANT:
        return read_value(r, on_ref, depth + 1)[1]
    raise Malformed("unknown value type %d" % vt)


def write_values(w, values, on_object):
    w.u16(len(values))
    for v in values:
        write_value(w, v, on_object)


def read_values(r, on_ref):
    n = r.u16()
    if n > 256:
        raise Malformed("too many values")
    return [read_value(r, on_ref)[1] for _ in range(n)]


def frame(kind, body):
    return struct.pack("<IBBH", len(body), kind, 0, 0) + bytes(body)


def parse_standalone(data):
    r = Reader(data)
    if r.u32() != STANDALONE_MAGIC or r.u16() != 1:
        raise Malformed("not a standalone object reference")
    ref = r.ref_body()
    r.done()
    return ref
