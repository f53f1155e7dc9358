"""The value encoding of the package against the byte layouts of the RPC protocol."""

import struct
import unittest
import uuid

import fixture  # noqa: F401  (puts the package on the path)

from vantoro import _wire as w
from vantoro._errors import ComError, hresult_text
from vantoro import errors


def encode(value):
    out = w.Writer()
    w.write_value(out, value, lambda obj: None)
    return bytes(out.b)


def decode(data):
    r = w.Reader(data)
    vt, value = w.read_value(r, lambda ref: ref)
    r.done()
    return vt, value


class ValuesTest(unittest.TestCase):
    def test_natural_mapping_and_layout(self):
        rows = [
            ("text", "Ab", struct.pack("<HI", w.VT_BSTR, 2) + "Ab".encode("utf-16-le")),
            ("int", 7, struct.pack("<Hi", w.VT_I4, 7)),
            ("wide int", 2**40, struct.pack("<Hq", w.VT_I8, 2**40)),
            ("float", 2.5, struct.pack("<Hd", w.VT_R8, 2.5)),
            ("true", True, struct.pack("<Hh", w.VT_BOOL, -1)),
            ("false", False, struct.pack("<Hh", w.VT_BOOL, 0)),
            ("none", None, struct.pack("<H", w.VT_EMPTY)),
            ("list", [1, "x"], struct.pack("<HHIi", w.VT_ARRAY | w.VT_VARIANT, 1, 2, 0)
             + struct.pack("<Hi", w.VT_I4, 1) + struct.pack("<HI", w.VT_BSTR, 1) + "x".encode("utf-16-le")),
            ("empty list", [], struct.pack("<HHIi", w.VT_ARRAY | w.VT_VARIANT, 1, 0, 0)),
            ("null text", w.Typed(w.VT_BSTR, None), struct.pack("<HI", w.VT_BSTR, 0xFFFFFFFF)),
            ("guid", uuid.UUID("00020400-0000-0000-C000-000000000046"),
             struct.pack("<H", w.VT_CLSID) + bytes.fromhex("0004020000000000c000000000000046")),
        ]
        for name, value, data in rows:
            with self.subTest(name):
                self.assertEqual(encode(value), data)
                vt, back = decode(data)
                if isinstance(back, w.Array):
                    back = back.to_list()
                expected = value.value if isinstance(value, w.Typed) else value
                self.assertEqual(back, expected)

    def test_arrays_of_several_dimensions_nest_dimension_one_outermost(self):
        # Two rows of three columns, the first dimension varying fastest in storage.
        data = struct.pack("<HHIiIi", w.VT_ARRAY | w.VT_I4, 2, 2, 0, 3, 1) + struct.pack("<6i", 1, 2, 3, 4, 5, 6)
        _, array = decode(data)
        self.assertEqual(array.to_list(), [[1, 3, 5], [2, 4, 6]])

    def test_refused_input(self):
        rows = [("unknown tag", struct.pack("<H", 14)),
                ("short body", struct.pack("<HH", w.VT_I4, 1)),
                ("too many dimensions", struct.pack("<HH", w.VT_ARRAY | w.VT_I4, 9)),
                ("trailing bytes", struct.pack("<HiB", w.VT_I4, 1, 0))]
        for name, data in rows:
            with self.subTest(name):
                with self.assertRaises((w.Malformed, struct.error)):
                    decode(data)
        with self.assertRaises(TypeError):
            encode({"a": 1})

    def test_frames_and_standalone_references(self):
        self.assertEqual(w.frame(w.PING, b"12345678"), struct.pack("<IBBH", 8, w.PING, 0, 0) + b"12345678")
        apartment, iid = uuid.uuid4(), w.IID_IDispatch
        body = w.Writer().u32(w.STANDALONE_MAGIC).u16(1).ref_body(w.Ref(apartment, "/run/x.sock", 70000, iid))
        ref = w.parse_standalone(bytes(body.b))
        self.assertEqual((ref.apartment, ref.endpoint, ref.oid, ref.iid), (apartment, "/run/x.sock", 70000, iid))
        with self.assertRaises(w.Malformed):
            w.parse_standalone(bytes(body.b[:-1]))


class ErrorsTest(unittest.TestCase):
    def test_the_servers_message_comes_first(self):
        exc = ComError(errors.E_UNEXPECTED, description="Unknown part number nope.", source="Vantoro.PartServer")
        self.assertEqual(str(exc), "Unknown part number nope. (Vantoro.PartServer, 0x8000FFFF Catastrophic failure)")
        self.assertEqual(exc.hresult, errors.E_UNEXPECTED)
        self.assertEqual(ComError(0x80010108).text, "The object invoked has disconnected from its clients.")
        self.assertEqual(hresult_text(0x80001234), "0x80001234")


if __name__ == "__main__":
    unittest.main()
