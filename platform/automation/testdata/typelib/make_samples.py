#!/usr/bin/env python3
"""Writes the annotated type library samples of this directory from a good library.

    make_samples.py GOOD.tlb OUT_DIR

GOOD.tlb is the compiled Oskarn library (build/contract/Oskarn.tlb). Run it again after a
change of the binary format; README.md lists each sample and the error it must give.
"""
import os
import struct
import subprocess
import sys
import tempfile

HEADER = 16
SECTIONS = ["strings", "library", "imports", "refs", "typenodes", "types", "functions", "params", "variables", "impls"]


def section(data, name):
    i = SECTIONS.index(name)
    return struct.unpack_from("<II", data, HEADER + 8 * i)


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def elf_object(tlb_path, out_path):
    """A relocatable ELF object whose .rsrc.TYPELIB.1 section holds the library."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "resource.s")
        with open(src, "w") as f:
            f.write('.section .rsrc.TYPELIB.1,"a",%progbits\n.incbin "{}"\n'.format(tlb_path))
        subprocess.run(["as", "-o", out_path, src], check=True)
        subprocess.run(["strip", "--strip-all", out_path], check=True)


def elf_section_header(data, name):
    """Offset of the section header of `name` in a 64-bit little-endian ELF file."""
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    strtab_off, = struct.unpack_from("<Q", data, shoff + shstrndx * shentsize + 0x18)
    for i in range(shnum):
        hdr = shoff + i * shentsize
        name_off, = struct.unpack_from("<I", data, hdr)
        start = strtab_off + name_off
        if data[start:data.index(b"\0", start)] == name:
            return hdr
    raise SystemExit("no section " + name.decode())


def main():
    good_path, out = sys.argv[1], sys.argv[2]
    good = open(good_path, "rb").read()
    samples = {}
    samples["good.tlb"] = good
    samples["truncated-header.tlb"] = good[:40]
    samples["truncated-body.tlb"] = good[: len(good) // 2]
    samples["bad-magic.tlb"] = b"VTLX" + good[4:]
    samples["bad-version.tlb"] = patched(good, 4, "<H", 2)
    samples["bad-section-offset.tlb"] = patched(good, HEADER + 8 * SECTIONS.index("types"), "<I", 0xFFFFFF00)
    lib_off, _ = section(good, "library")
    samples["bad-string-offset.tlb"] = patched(good, lib_off + 32, "<I", 0x00FFFFFF)
    nodes_off, _ = section(good, "typenodes")
    bad_node = patched(good, nodes_off, "<H", 26)  # VT_PTR
    samples["bad-type-node.tlb"] = patched(bad_node, nodes_off + 4, "<I", 0)
    funcs_off, _ = section(good, "functions")
    samples["bad-vtable-slot.tlb"] = patched(good, funcs_off + 22, "<H", 99)

    obj = os.path.join(out, "good-elf-object.o")
    elf_object(os.path.abspath(good_path), obj)
    elf = open(obj, "rb").read()
    hdr = elf_section_header(elf, b".rsrc.TYPELIB.1")
    samples["bad-elf-section-offset.o"] = patched(elf, hdr + 0x18, "<Q", len(elf) - 8)
    samples["bad-elf-section-headers.o"] = patched(elf, 0x28, "<Q", 0x7FFFFFFFFFFFFFF0)

    for name, data in samples.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
