#!/usr/bin/env python3
"""Gathers large generated sites with the built tool and fetches the same files with curl.

Each site is static files served by nginx on 127.0.0.1 (Debian's nginx-light, with pigz installed by
this script when missing; it starts and stops its own nginx with a configuration in a temporary
folder; keep-alive, sendfile): a full-site archive of the given size (incompressible content, packed
by ArchiveTool from tests/pycheck), the given number of non-client files of 2 KiB and of difference
files, and the directory list naming them. The tool runs "-cligather -no-usehttps" in a folder of its
own; curl fetches the same URLs in one run (-K). Both are timed, with their peak RSS, by
/usr/bin/time -v. The reference for the tool's compression is `pigz -p N -6 -z` over the fetched
bytes (N: the processors this script may run on, so `taskset -c 0-3` gives pigz four threads as it
gives the tool four processors), each big file and the small ones concatenated into one, each
compressed into a file as the tool writes its own. The goal compares the tool's wall time with
curl's time plus pigz's. The rounds run every site in turn (tool, curl, pigz), so the machine's load
falls on both sides alike; the script prints each round and the medians.

--zlib-check inflates the response and every compressed file in it with Python's zlib after the
first round (an independent reader) and compresses each stream again with zlib at the default
level, to compare the sizes.

Usage: gather_bench.py <OstrelTool> <ArchiveTool> [--site MIB:NONCLIENT]... [--diffs 20] [--rounds 3]
                       [--zlib-check] [--preload lib.so]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import bench_support

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from content_server import compressed_file, directory_list  # noqa: E402


def timed(command, cwd, env=None):
    seconds, rss, _ = bench_support.timed(command, cwd, env)
    return seconds, rss


def ensure_packages():
    bench_support.ensure_packages((("nginx-light", "nginx"), ("pigz", "pigz"), ("time", "/usr/bin/time")))


def inflate_compressed_file(source, target):
    """Writes the uncompressed stream of a "##SC001" file; False when source is no such file."""
    with open(source, "rb") as f:
        if f.read(8) != b"##SC001\0":
            return False
        f.read(4)
        inflater = zlib.decompressobj()
        with open(target, "wb") as out:
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                out.write(inflater.decompress(block))
            out.write(inflater.flush())
        if not inflater.eof or inflater.unused_data:
            sys.exit("%s: the zlib stream does not end the file exactly" % source)
    return True


def pigz_seconds(paths):
    """pigz's time for the files, each compressed into a file beside it, as the tool writes its own."""
    threads = len(os.sched_getaffinity(0))
    total = 0.0
    for path in paths:
        start = time.monotonic()
        with open(path, "rb") as f, open(path + ".zz", "wb") as out:
            subprocess.run(["pigz", "-p", str(threads), "-6", "-z", "-c"], stdin=f, stdout=out, check=True)
        total += time.monotonic() - start
        os.remove(path + ".zz")
    return total


def zlib_size(path):
    """The size of the file compressed by zlib at the default level, in one stream."""
    deflater = zlib.compressobj(6)
    size = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                break
            size += len(deflater.compress(block))
    return size + len(deflater.flush())


def make_site(root, name, full_mb, nonclient_count, diff_count, archive_tool):
    """The site's files under root/www/name; gives the description for its directory list."""
    site = os.path.join(root, "www", name)
    for sub in ("nc", "diffs", "src"):
        os.makedirs(os.path.join(site, sub))
    chunk = 8 * 1024 * 1024
    pack = [archive_tool, "pack", os.path.join(site, "fullsite")]
    remaining = full_mb * 1024 * 1024
    index = 0
    while remaining > 0:
        path = os.path.join(site, "src", "part%03d.bin" % index)
        with open(path, "wb") as f:
            f.write(os.urandom(min(chunk, remaining)))
        pack += [path, "part%03d.bin" % index]
        remaining -= chunk
        index += 1
    subprocess.run(pack, check=True)
    shutil.rmtree(os.path.join(site, "src"))

    version = diff_count + 1
    nonclient = []
    for i in range(nonclient_count):
        content = "%06d" % i * 341 + "xx"
        with open(os.path.join(site, "nc", str(i)), "w") as f:
            f.write(content)
        nonclient.append({"kind": "NONCLIENTFILE", "name": "nc%05d.bin" % i, "content": content})
    diffs = {}
    for v in range(1, version):
        with open(os.path.join(site, "diffs", "__diffsite%d" % v), "wb") as f:
            f.write(compressed_file(os.urandom(65536)))
        diffs[str(v)] = ""
    return {"path": "/" + name, "version": version, "nonclient": nonclient, "diffs": diffs}


def check_with_zlib(root, response, archive_tool):
    """Inflates the response and the compressed files in it with Python's zlib; prints each stream's
    size against zlib's own at the default level."""
    plain = os.path.join(root, "plain")
    os.makedirs(plain)
    streams = [(response, os.path.join(plain, "response"))]
    if not inflate_compressed_file(response, streams[0][1]):
        sys.exit("the response is no compressed file")
    unpacked = os.path.join(root, "unpacked")
    os.makedirs(unpacked)
    subprocess.run([archive_tool, "extract", response, unpacked], check=True, stdout=subprocess.DEVNULL)
    for folder, _, files in os.walk(unpacked):
        for name in files:
            target = os.path.join(plain, "stream%d" % len(streams))
            if inflate_compressed_file(os.path.join(folder, name), target):
                streams.append((os.path.join(folder, name), target))
    for packed, stream in streams:
        ours = os.path.getsize(packed) - 12
        theirs = zlib_size(stream)
        print("  zlib reads %s: %d bytes from %d; zlib at the default level: %d (ours %.4f of it)" % (
            os.path.basename(packed), os.path.getsize(stream), ours, theirs, ours / theirs))
    shutil.rmtree(unpacked)
    shutil.rmtree(plain)


def run_site(root, base, name, description, args, check):
    """One round of one site: the tool, curl, pigz. Gives (tool s, tool RSS KiB, curl s, pigz s, response MiB)."""
    tool_folder = os.path.join(root, "tool")
    os.makedirs(tool_folder)
    shutil.copy(args.tool, os.path.join(tool_folder, "OstrelTool"))
    with open(os.path.join(tool_folder, "OstrelRequest.xml"), "w") as f:
        f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OstrelRequest><Sites><Site><URL>%s/%s/list"
                "</URL><Version>0</Version></Site></Sites><WebUISites></WebUISites></OstrelRequest>\n" % (base, name))
    tool_env = dict(os.environ, LD_PRELOAD=args.preload) if args.preload else None
    tool_time, tool_rss = timed([os.path.join(tool_folder, "OstrelTool"), "-cligather", "-no-usehttps"],
                                tool_folder, tool_env)
    response = os.path.join(tool_folder, "OstrelResponse")
    response_mib = os.path.getsize(response) / (1 << 20)
    if check:
        check_with_zlib(root, response, args.archive_tool)
    shutil.rmtree(tool_folder)

    fetch = os.path.join(root, "curl")
    os.makedirs(fetch)
    urls = ["/%s/list" % name, "/%s/fullsite" % name]
    urls += ["/%s/nc/%d" % (name, i) for i in range(len(description["nonclient"]))]
    urls += ["/%s/diffs/__diffsite%s" % (name, v) for v in description["diffs"]]
    with open(os.path.join(fetch, "urls.cfg"), "w") as f:
        for i, url in enumerate(urls):
            f.write("url = \"%s%s\"\noutput = \"f%d\"\n" % (base, url, i))
    curl_time, _ = timed(["curl", "-s", "-K", "urls.cfg"], fetch)
    # The fetched bytes: the big files as they are, the small ones as one file.
    big = [os.path.join(fetch, "f1")]
    small = os.path.join(fetch, "small")
    with open(small, "wb") as out:
        for i in [0] + list(range(2, len(urls))):
            with open(os.path.join(fetch, "f%d" % i), "rb") as f:
                out.write(f.read())
    pigz_time = pigz_seconds(big + [small])
    shutil.rmtree(fetch)
    return tool_time, tool_rss, curl_time, pigz_time, response_mib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("archive_tool")
    parser.add_argument("--site", action="append", help="MIB:NONCLIENT, repeatable (default 36:5000 360:5000 1024:50)")
    parser.add_argument("--diffs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--zlib-check", action="store_true")
    parser.add_argument("--preload", help="a library preloaded into the tool only (LD_PRELOAD), for experiments")
    args = parser.parse_args()
    sites = [tuple(int(x) for x in text.split(":")) for text in (args.site or ["36:5000", "360:5000", "1024:50"])]
    ensure_packages()

    root = tempfile.mkdtemp(prefix="gather-bench-")
    os.chmod(root, 0o755)  # nginx's workers run as an unprivileged user when started by root
    try:
        descriptions = []
        for full_mb, nonclient in sites:
            name = "site%d_%d" % (full_mb, nonclient)
            descriptions.append((name, make_site(root, name, full_mb, nonclient, args.diffs, args.archive_tool)))
        results = {name: [] for name, _ in descriptions}
        with bench_support.nginx(root, os.path.join(root, "www")) as port:
            base = "http://127.0.0.1:%d" % port
            for name, description in descriptions:
                with open(os.path.join(root, "www", name, "list"), "wb") as f:
                    f.write(compressed_file(directory_list(description, base)))
            print("processors: %d (%s), load average at the start: %s" % (
                len(os.sched_getaffinity(0)), ",".join(str(c) for c in sorted(os.sched_getaffinity(0))),
                " ".join(open("/proc/loadavg").read().split()[:3])))
            for round_number in range(args.rounds):
                for name, description in descriptions:
                    tool, rss, curl, pigz, mib = run_site(root, base, name, description, args,
                                                          args.zlib_check and round_number == 0)
                    results[name].append((tool, curl, pigz, tool / (curl + pigz)))
                    print("round %d %s: tool %.2f s (peak RSS %.1f MiB, response %.0f MiB), curl %.2f s, pigz %.2f s,"
                          " ratio %.2f; load %s" % (round_number + 1, name, tool, rss / 1024, mib, curl, pigz,
                                                    tool / (curl + pigz), open("/proc/loadavg").read().split()[0]),
                          flush=True)
        for name, rounds in results.items():
            medians = [statistics.median(r[i] for r in rounds) for i in range(4)]
            print("%s medians: tool %.2f s, curl %.2f s, pigz %.2f s; ratio (median of the rounds) %.2f" % (
                name, medians[0], medians[1], medians[2], medians[3]))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
