"""The byte formats that the Python test tools write and read, written from the format alone:
the compressed file's magic, its CRC-32 (polynomial 0x04C11DB7, most significant bit first, register
and final XOR 0xFFFFFFFF, i.e. CRC-32/BZIP2) and the archive entries' date text."""

import struct
import time
import zlib

MAGIC = b"##SC001\x00"
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]


def crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
            c &= 0xFFFFFFFF
        table.append(c)
    return table


TABLE = crc_table()


def crc32_msb(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ TABLE[(crc >> 24) ^ byte]
    return crc ^ 0xFFFFFFFF


def date_text(seconds):
    t = time.gmtime(seconds)
    return "%s, %02d %s %04d %02d:%02d:%02d +0000" % (
        DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)


def read_compressed(path):
    with open(path, "rb") as f:
        raw = f.read()
    assert raw[:8] == MAGIC, "bad magic"
    (stored_crc,) = struct.unpack(">I", raw[8:12])
    inflater = zlib.decompressobj()
    content = inflater.decompress(raw[12:]) + inflater.flush()
    assert inflater.eof and not inflater.unused_data, "zlib stream does not end the file exactly"
    assert crc32_msb(content) == stored_crc, "CRC %08x != %08x" % (crc32_msb(content), stored_crc)
    return content


def parse_entries(content):
    entries = []
    at = 0
    while True:
        flagged = content[at] == ord("2")
        if flagged:
            at += 1
        kind = content[at]
        assert kind in (ord("_"), ord("1")), "kind byte %r" % kind
        length = content[at + 1]
        at += 2
        if length == 0:
            assert kind == ord("_")
            assert at == len(content), "bytes after the end marker"
            return entries
        name = content[at:at + length]
        assert name.endswith(b"\x00"), "name without NUL"
        name = name[:-1]
        at += length
        date_length = content[at]
        date = content[at + 1:at + 1 + date_length].decode("ascii")
        at += 1 + date_length
        width = 8 if kind == ord("1") else 4
        size = int.from_bytes(content[at:at + width], "little")
        at += width
        data = content[at:at + size]
        at += size
        assert flagged == any(b >= 0x80 for b in name), "UTF-8 flag wrong for %r" % name
        entries.append((name.decode("utf-8"), date, data))
