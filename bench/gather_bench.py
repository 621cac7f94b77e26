#!/usr/bin/env python3
"""Gathers one large generated site with the built tool and fetches the same files with curl.

The site is static files served by Python's http.server on 127.0.0.1: a full-site archive of the
given size (incompressible content, packed by ArchiveTool from tests/pycheck), the given number of
non-client files of 2 KiB and of difference files, and the directory list naming them. The tool runs
"-cligather -no-usehttps" in a folder of its own; curl fetches the same URLs in one run (-K). Both
are timed, with their peak RSS, by /usr/bin/time -v. Run twice with different full-site sizes to see
that the tool's peak RSS does not grow with the site.

Usage: gather_bench.py <OstrelTool> <ArchiveTool> [--full-mb 360] [--nonclient 5000] [--diffs 20]
                       [--preload lib.so]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from content_server import compressed_file, directory_list  # noqa: E402


def timed(command, cwd, env=None):
    result = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, capture_output=True, text=True, env=env)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s\n%s" % (" ".join(command), result.stdout[-2000:], result.stderr[-2000:]))
    wall = re.search(r"Elapsed \(wall clock\) time.*: (?:(\d+):)?(\d+):([\d.]+)", result.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
    return seconds, rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("archive_tool")
    parser.add_argument("--full-mb", type=int, default=360)
    parser.add_argument("--nonclient", type=int, default=5000)
    parser.add_argument("--diffs", type=int, default=20)
    parser.add_argument("--preload", help="a library preloaded into the tool only (LD_PRELOAD), for experiments")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="gather-bench-")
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

        server = subprocess.Popen([sys.executable, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0",
                                   "--directory", os.path.join(root, "www")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(re.search(r"port (\d+)", server.stdout.readline()).group(1))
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
        finally:
            server.kill()
            server.wait()
        print("full site %d MiB, %d non-client files, %d diffs" % (args.full_mb, args.nonclient, args.diffs))
        print("OstrelTool -cligather: %.2f s, peak RSS %d KiB (response %d MiB)" % (
            tool_time, tool_rss, os.path.getsize(os.path.join(tool_folder, "OstrelResponse")) >> 20))
        print("curl, same files:      %.2f s, peak RSS %d KiB" % (curl_time, curl_rss))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
