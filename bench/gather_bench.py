#!/usr/bin/env python3
"""Gathers one large generated site with the built tool and fetches the same files with curl.

The site is static files served by nginx on 127.0.0.1 (Debian's nginx-light, with pigz installed by
this script when missing; it starts and stops its own nginx with a configuration in a temporary
folder; keep-alive, sendfile): a full-site archive of the given size (incompressible content, packed
by ArchiveTool from tests/pycheck), the given number of non-client files of 2 KiB and of difference
files, and the directory list naming them. The tool runs "-cligather -no-usehttps" in a folder of its
own; curl fetches the same URLs in one run (-K). Both are timed, with their peak RSS, by
/usr/bin/time -v. The reference for the tool's compression is `pigz -p $(nproc) -6 -z` over the
same bytes the tool deflated: the response's uncompressed stream and that of the site archive
inside it, both recovered from the response after the run, each compressed into a file as the tool
writes its own. The goal compares the tool's wall time
with curl's time plus pigz's.

Usage: gather_bench.py <OstrelTool> <ArchiveTool> [--full-mb 360] [--nonclient 5000] [--diffs 20]
                       [--preload lib.so]
"""

import argparse
import os
import shutil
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
    bench_support.ensure_packages((("nginx-light", "nginx"), ("pigz", "pigz")))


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
    return True


def pigz_seconds(paths):
    """pigz's time for the streams, each written to a file beside it, as the tool writes its own."""
    total = 0.0
    for path in paths:
        start = time.monotonic()
        with open(path, "rb") as f, open(path + ".zz", "wb") as out:
            subprocess.run(["pigz", "-p", str(os.cpu_count()), "-6", "-z", "-c"], stdin=f, stdout=out, check=True)
        total += time.monotonic() - start
        os.remove(path + ".zz")
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("archive_tool")
    parser.add_argument("--full-mb", type=int, default=360)
    parser.add_argument("--nonclient", type=int, default=5000)
    parser.add_argument("--diffs", type=int, default=20)
    parser.add_argument("--preload", help="a library preloaded into the tool only (LD_PRELOAD), for experiments")
    args = parser.parse_args()
    ensure_packages()

    root = tempfile.mkdtemp(prefix="gather-bench-")
    os.chmod(root, 0o755)  # nginx's workers run as an unprivileged user when started by root
    try:
        site = os.path.join(root, "www", "site")
        for sub in ("nc", "diffs", "src"):
            os.makedirs(os.path.join(site, sub))
        chunk = 8 * 1024 * 1024
        pack = [args.archive_tool, "pack", os.path.join(site, "fullsite")]
        remaining = args.full_mb * 1024 * 1024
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

        version = args.diffs + 1
        nonclient = []
        for i in range(args.nonclient):
            content = "%06d" % i * 341 + "xx"
            with open(os.path.join(site, "nc", str(i)), "w") as f:
                f.write(content)
            nonclient.append({"kind": "NONCLIENTFILE", "name": "nc%05d.bin" % i, "content": content})
        diffs = {}
        for v in range(1, version):
            with open(os.path.join(site, "diffs", "__diffsite%d" % v), "wb") as f:
                f.write(compressed_file(os.urandom(65536)))
            diffs[str(v)] = ""

        with bench_support.nginx(root, os.path.join(root, "www")) as port:
            base = "http://127.0.0.1:%d" % port
            description = {"path": "/site", "version": version, "nonclient": nonclient, "diffs": diffs}
            with open(os.path.join(site, "list"), "wb") as f:
                f.write(compressed_file(directory_list(description, base)))

            tool_folder = os.path.join(root, "tool")
            os.makedirs(tool_folder)
            shutil.copy(args.tool, os.path.join(tool_folder, "OstrelTool"))
            with open(os.path.join(tool_folder, "OstrelRequest.xml"), "w") as f:
                f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OstrelRequest><Sites><Site><URL>%s/site/list"
                        "</URL><Version>0</Version></Site></Sites><WebUISites></WebUISites></OstrelRequest>\n" % base)
            tool_env = dict(os.environ, LD_PRELOAD=args.preload) if args.preload else None
            tool_time, tool_rss = timed([os.path.join(tool_folder, "OstrelTool"), "-cligather", "-no-usehttps"],
                                        tool_folder, tool_env)

            fetch = os.path.join(root, "curl")
            os.makedirs(fetch)
            urls = ["/site/list", "/site/fullsite"] + ["/site/nc/%d" % i for i in range(args.nonclient)]
            urls += ["/site/diffs/__diffsite%d" % v for v in range(1, version)]
            with open(os.path.join(fetch, "urls.cfg"), "w") as f:
                for i, url in enumerate(urls):
                    f.write("url = \"%s%s\"\noutput = \"f%d\"\n" % (base, url, i))
            curl_time, curl_rss = timed(["curl", "-s", "-K", "urls.cfg"], fetch)
        # The bytes the tool deflated: the response's stream and the site archive's inside it.
        plain = os.path.join(root, "plain")
        os.makedirs(plain)
        streams = [os.path.join(plain, "response")]
        inflate_compressed_file(os.path.join(tool_folder, "OstrelResponse"), streams[0])
        unpacked = os.path.join(root, "unpacked")
        os.makedirs(unpacked)
        subprocess.run([args.archive_tool, "extract", os.path.join(tool_folder, "OstrelResponse"), unpacked],
                       check=True, stdout=subprocess.DEVNULL)
        for folder, _, files in os.walk(unpacked):
            for name in files:
                target = os.path.join(plain, "site%d" % len(streams))
                if inflate_compressed_file(os.path.join(folder, name), target):
                    streams.append(target)
        shutil.rmtree(unpacked)
        deflated = sum(os.path.getsize(p) for p in streams)
        pigz_time = pigz_seconds(streams)
        print("full site %d MiB, %d non-client files, %d diffs" % (args.full_mb, args.nonclient, args.diffs))
        print("OstrelTool -cligather: %.2f s, peak RSS %d KiB (response %d MiB)" % (
            tool_time, tool_rss, os.path.getsize(os.path.join(tool_folder, "OstrelResponse")) >> 20))
        print("curl, same files:      %.2f s, peak RSS %d KiB" % (curl_time, curl_rss))
        print("pigz -p %d -6 -z over the %d MiB the tool deflated (%d streams): %.2f s" % (
            os.cpu_count(), deflated >> 20, len(streams), pigz_time))
        print("ratio: tool / (curl + pigz) = %.2f" % (tool_time / (curl_time + pigz_time)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
