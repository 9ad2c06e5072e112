"""Archives in the launcher's layout, written byte by byte, for tests that link them into a launcher.

The layout is the one src/format/archive.h describes, mirrored here by a writer of its own so that the
tests do not take the packer's word for it: a 20-byte header (u64 table size, u64 payload size,
u32 table check: zlib's CRC-32 of the table's bytes; little-endian), the file table, the zstd payload, then two zero bytes and a u64 trailer holding its own
offset. The launcher reads only the header, the table and the payload, so tests can build any of it
wrong on purpose. The API:

    record(name, size, flags=0, second_name=None)  one file-table record
    blob(table=b"", payload=b"", header_size=None, payload_size=None, tail=True, check=None)
                                                   header + table + payload (+ zero bytes, trailer);
                                                   the sizes and the check default to the true ones
    table_check(table)                             the check of a table's bytes
    zstd(data, *options)                           data compressed by the `zstd` command-line tool with
                                                   its options, e.g. zstd(d, "--no-check", "-19")
    skippable(data=b"", magic=0)                   a skippable frame (magic 0x184D2A50 + 0..15)
    archive(files, *zstd_options)                  a valid archive of [(name, bytes)], first = main
    parse(data)                                    (records, payload) of an archive, records as
                                                   Record(flags, size, name, second_name)

Names given as str are written as UTF-16LE with their zero unit; names given as bytes are written
exactly as they are (no zero unit added), for malformed records.
"""

import struct
import subprocess
import zlib
from collections import namedtuple

FILE_ENTRY_SECOND_NAME = 2
FILE_ENTRY_LAST = 4
MAX_HEADER_SIZE = 0x10000000
HEADER_SIZE = 20

Record = namedtuple("Record", "flags size name second_name")


def _name(name):
    if isinstance(name, bytes):
        return name
    return name.encode("utf-16-le") + b"\0\0"


def record(name, size, flags=0, second_name=None):
    """One record: u32 flags, u64 size, the name and, when given, the second name."""
    data = struct.pack("<IQ", flags, size) + _name(name)
    if second_name is not None:
        data += _name(second_name)
    return data


def table_check(table):
    return zlib.crc32(table)


def blob(table=b"", payload=b"", header_size=None, payload_size=None, tail=True, check=None):
    header_size = len(table) if header_size is None else header_size
    payload_size = len(payload) if payload_size is None else payload_size
    check = table_check(table) if check is None else check
    data = struct.pack("<QQI", header_size, payload_size, check) + table + payload
    if tail:
        data += b"\0\0" + struct.pack("<Q", len(data) + 2)
    return data


def zstd(data, *options):
    """Compressed by the zstd tool, so that frames come from an independent writer."""
    done = subprocess.run(["zstd", "-q", "-c", *options], input=data, capture_output=True, check=True)
    return done.stdout


def skippable(data=b"", magic=0):
    return struct.pack("<II", 0x184D2A50 + magic, len(data)) + data


def archive(files, *zstd_options):
    """A well-formed archive of [(name, content)]: FILE_ENTRY_LAST on the last record."""
    table = b"".join(
        record(name, len(content), FILE_ENTRY_LAST if i == len(files) - 1 else 0)
        for i, (name, content) in enumerate(files))
    return blob(table, zstd(b"".join(content for _, content in files), *zstd_options))


def parse(data):
    """The records and the payload of a well-formed archive (asserts on a malformed one)."""
    header_size, payload_size, check = struct.unpack_from("<QQI", data)
    end = HEADER_SIZE + header_size
    assert end + payload_size <= len(data)
    assert check == table_check(data[HEADER_SIZE:end])
    records, at = [], HEADER_SIZE
    while at < end:
        flags, size = struct.unpack_from("<IQ", data, at)
        at += 12
        names = []
        for _ in range(2 if flags & FILE_ENTRY_SECOND_NAME else 1):
            units = []
            while True:
                assert at + 2 <= end, "name runs past the table"
                (unit,) = struct.unpack_from("<H", data, at)
                at += 2
                if unit == 0:
                    break
                units.append(unit)
            names.append(struct.pack(f"<{len(units)}H", *units).decode("utf-16-le", "surrogatepass"))
        records.append(Record(flags, size, names[0], names[1] if len(names) > 1 else None))
    assert at == end
    return records, data[end:end + payload_size]

