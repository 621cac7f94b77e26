#!/usr/bin/env python3
"""Checks the archive format against a reader and writer of its own.

The archive tool packs a small tree; this script reads the result with zlib and its own CRC-32
(polynomial 0x04C11DB7, most significant bit first, register and final XOR 0xFFFFFFFF) and
compares every entry with the source. Then it writes an archive itself and has the tool extract
it. Usage: check_archive.py <ArchiveTool>
"""

import calendar
import os
import random
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from ostrel_formats import DAYS, MAGIC, MONTHS, crc32_msb, date_text, parse_entries, read_compressed  # noqa: E402


def parse_date(text):
    _, day, month, year, clock, zone = text.split(" ")
    assert zone == "+0000", text
    hh, mm, ss = (int(x) for x in clock.split(":"))
    return calendar.timegm((int(year), MONTHS.index(month) + 1, int(day), hh, mm, ss))


def make_archive(entries):
    body = bytearray()
    for name, seconds, data in entries:
        encoded = name.encode("utf-8")
        if any(b >= 0x80 for b in encoded):
            body += b"2"
        date = date_text(seconds).encode("ascii")
        body += b"_" + bytes([len(encoded) + 1]) + encoded + b"\x00" + bytes([len(date)]) + date
        body += struct.pack("<I", len(data)) + data
    body += b"_\x00"
    return MAGIC + struct.pack(">I", crc32_msb(bytes(body))) + zlib.compress(bytes(body), 6)


def check_pack(tool, work):
    rng = random.Random(11)
    source = os.path.join(work, "source")
    os.makedirs(os.path.join(source, "sub"))
    files = {
        "zero.bin": b"",
        "gr\u00fc\u00dfe.txt": "gr\u00fc\u00dfe\r\n".encode("utf-8"),
        os.path.join("sub", "a.txt"): b"alpha\n" * 1000,
        os.path.join("sub", "random.bin"): bytes(rng.getrandbits(8) for _ in range(300000)),
    }
    stamp = 1700000000
    for i, (relative, data) in enumerate(sorted(files.items())):
        path = os.path.join(source, relative)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (stamp + i * 7, stamp + i * 7))
    os.utime(os.path.join(source, "sub"), (stamp, stamp))

    archive = os.path.join(work, "packed.ar")
    names = [("sub", "sub\\")] + [(relative, relative.replace(os.sep, "\\")) for relative in sorted(files)]
    args = [tool, "pack", archive]
    for relative, name in names:
        args += [os.path.join(source, relative), name]
    subprocess.run(args, check=True)

    entries = parse_entries(read_compressed(archive))
    assert [e[0] for e in entries] == ["sub\\/"] + [n for _, n in names[1:]], entries
    for (relative, _), (name, date, data) in zip(names, entries):
        path = os.path.join(source, relative)
        assert date == date_text(int(os.stat(path).st_mtime)), (name, date)
        expected = b"" if name.endswith("/") else files[relative]
        assert data == expected, name

    empty = os.path.join(work, "empty.ar")
    subprocess.run([tool, "pack", empty], check=True)
    assert read_compressed(empty) == b"_\x00"


def check_extract(tool, work):
    archive = os.path.join(work, "python.ar")
    entries = [
        ("docs\\/", 0, b""),
        ("docs\\readme.txt", 1700000001, b"read me\r\n"),
        ("\u00e4rger.bin", 1700000100, bytes(range(256)) * 40),
        ("empty.txt", 86400 * 365, b""),
    ]
    with open(archive, "wb") as f:
        f.write(make_archive(entries))
    target = os.path.join(work, "extracted")
    os.makedirs(target)
    subprocess.run([tool, "extract", archive, target], check=True)
    for name, seconds, data in entries:
        if name.endswith("/"):
            assert os.path.isdir(os.path.join(target, name[:-2]))
            continue
        path = os.path.join(target, *name.split("\\"))
        with open(path, "rb") as f:
            assert f.read() == data, name
        assert int(os.stat(path).st_mtime) == seconds & ~1, (name, os.stat(path).st_mtime)


def check_large(tool, work):
    """Archives large enough to be deflated on several threads, holding content that is compressed
    already beside text: a response of two site archives, read back with zlib at both levels."""
    rng = random.Random(17)
    source = os.path.join(work, "large")
    os.makedirs(source)
    sites = []
    for site in range(2):
        text = "".join("<entry url=\"/site/%d/%d.cab\"/>\n" % (site, rng.randrange(10 ** 6)) for _ in range(9000))
        files = {
            "Manifest": b"0\n7\nhttp://127.0.0.1/site%d\n" % site,
            "fullsite": rng.randbytes(1100000 + site * 77777),
            "list.txt": text.encode("ascii"),
        }
        args = [tool, "pack", os.path.join(source, "archive_%d" % site)]
        for name, data in files.items():
            path = os.path.join(source, "%d-%s" % (site, name))
            with open(path, "wb") as f:
                f.write(data)
            args += [path, name]
        subprocess.run(args, check=True)
        sites.append((os.path.join(source, "archive_%d" % site), files))

    response = os.path.join(work, "response")
    args = [tool, "pack", response]
    for path, _ in sites:
        args += [path, os.path.basename(path)]
    subprocess.run(args, check=True)

    body = read_compressed(response)
    entries = parse_entries(body)
    assert [e[0] for e in entries] == [os.path.basename(p) for p, _ in sites], [e[0] for e in entries]
    for (name, _, data), (path, files) in zip(entries, sites):
        with open(path, "rb") as f:
            assert data == f.read(), name
        site_body = read_compressed(path)
        assert [(e[0], e[2]) for e in parse_entries(site_body)] == list(files.items()), name
        # Stored blocks for the compressed content, deflate for the rest: the size stays zlib's.
        assert len(data) - 12 <= len(zlib.compress(site_body, 6)) * 1.01, (name, len(data))
    assert os.path.getsize(response) - 12 <= len(zlib.compress(body, 6)) * 1.01


def main():
    tool = sys.argv[1]
    assert crc32_msb(b"abc") == 0x648CBB73
    with tempfile.TemporaryDirectory(prefix="archive-check-") as work:
        check_pack(tool, work)
        check_extract(tool, work)
        check_large(tool, work)
    print("archive format agrees")


if __name__ == "__main__":
    main()
