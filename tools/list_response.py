#!/usr/bin/env python3
"""Lists what a response file holds: each site archive with the site's address and version (from its
Manifest) and the entries inside it. Reads the formats with tools/ostrel_formats.py, independently of
the tool. Usage: list_response.py OstrelResponse"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ostrel_formats import parse_entries, read_compressed  # noqa: E402


def entries_of(path):
    return parse_entries(read_compressed(path))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: list_response.py OstrelResponse")
    sites = entries_of(sys.argv[1])
    print("%s: %d site archive(s)" % (sys.argv[1], len(sites)))
    with tempfile.TemporaryDirectory() as scratch:
        for name, _, data in sites:
            inner = os.path.join(scratch, "site")
            with open(inner, "wb") as f:
                f.write(data)
            entries = entries_of(inner)
            manifest = dict((n, d) for n, _, d in entries).get("Manifest", b"").decode("utf-8", "replace")
            lines = manifest.split("\n")
            version = lines[1] if len(lines) > 1 else "?"
            url = lines[2] if len(lines) > 2 else "?"
            print("  %s  site %s  version %s" % (name, url, version))
            for entry, _, content in entries:
                shown = entry + ("" if entry.endswith("/") else "  (%d bytes)" % len(content))
                print("    " + shown)


if __name__ == "__main__":
    main()
