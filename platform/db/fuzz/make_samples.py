#!/usr/bin/python3
"""Writes the annotated sample tables of the .dbf fuzz target (see README.md beside this file).

The files are built byte by byte from the layout in docs/dbase-format.md, so they do not depend
on any other program. Run it from this directory to regenerate corpus/.
"""
import struct


def column(name, kind, width, decimals=0):
    return struct.pack('<11sc4xBB14x', name.encode('ascii'), kind.encode('ascii'), width, decimals)


def table(columns, records, version=0x03, language_driver=0x03, count=None, tail=b'\x1a',
          record_length=None, terminator=b'\x0d'):
    descriptors = b''.join(column(*c) for c in columns)
    header_length = 32 + len(descriptors) + 1
    if record_length is None:
        record_length = 1 + sum(c[2] for c in columns)
    if count is None:
        count = len(records)
    fixed = struct.pack('<BBBBIHH17xB2x', version, 124, 5, 17, count, header_length, record_length,
                        language_driver)
    return fixed + descriptors + terminator + b''.join(records) + tail


PARTS = [('PARTNO', 'C', 12), ('DESC', 'C', 25), ('UNITPRICE', 'N', 19, 4), ('ONHAND', 'N', 11),
         ('REORDER', 'N', 11)]


def part(partno, desc, price, onhand, reorder, flag=b' '):
    return (flag + partno.encode('cp1252').ljust(12) + desc.encode('cp1252').ljust(25) +
            price.encode().rjust(19) + onhand.encode().rjust(11) + reorder.encode().rjust(11))


ROWS = [part('BLT-M6-20', 'Hex bolt M6 x 20', '0.0825', '1200', '300'),
        part('OLD-1', 'Deleted row', '1.0000', '1', '0', flag=b'*'),
        part('BRG-6204', 'Ball bearing 6204', '3.4500', '85', '20')]

SAMPLES = {
    'parts_dbase3.dbf': table(PARTS, ROWS),
    'dbase4_memo_cp437.dbf': table(
        [('NAME', 'C', 8), ('QTY', 'F', 10, 2), ('OK', 'L', 1), ('SINCE', 'D', 8), ('NOTES', 'M', 10)],
        [b' Caf\x82    ' + b'12.50'.rjust(10) + b'T' + b'20240517' + b'7'.rjust(10)],
        version=0x8B, language_driver=0x01),
    'truncated_append.dbf': table(PARTS, ROWS, count=4, tail=ROWS[0][:30]),
    'bad_version.dbf': table(PARTS, ROWS, version=0x30),
    'no_terminator.dbf': table(PARTS, ROWS, terminator=b'\x00'),
    'record_length_mismatch.dbf': table(PARTS, ROWS, record_length=80),
    'unknown_type.dbf': table([('PARTNO', 'X', 12)], []),
}

if __name__ == '__main__':
    for name, data in SAMPLES.items():
        with open('corpus/' + name, 'wb') as f:
            f.write(data)
