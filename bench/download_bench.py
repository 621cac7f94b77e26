#!/usr/bin/env python3
"""Downloads one file set with the built tool (-download N -file LIST) and with aria2c, both from nginx.

The files are served by nginx on 127.0.0.1 (Debian's nginx-light; this script installs it and aria2
when missing, and starts and stops its own nginx with a configuration in a temporary folder): by
default 1,000 files of 100 KiB and 4 files of 256 MiB of random content. For each job count the tool
runs in a fresh tool folder with a fresh cache (-skipcachecheck, -no-usehttps) and aria2c fetches
the same URLs with the same parallelism (-j N, one connection per file, no pre-allocation, no
digest check; the tool checks size and three digests of every file). Both are timed, with their
peak RSS, by /usr/bin/time -v; the table gives the throughput ratio tool / aria2c.

Usage: download_bench.py <OstrelTool> [--small 1000] [--small-kib 100] [--large 4] [--large-mib 256]
                         [--jobs 1,2,4,8]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile

import bench_support
from bench_support import timed


def ensure_packages():
    bench_support.ensure_packages((("nginx-light", "nginx"), ("aria2", "aria2c")))


def make_files(www, count, size, prefix):
    entries = []
    for i in range(count):
        name = "%s%05d.bin" % (prefix, i)
        digest = hashlib.sha256()
        with open(os.path.join(www, name), "wb") as f:
            left = size
            while left > 0:
                block = os.urandom(min(left, 8 * 1024 * 1024))
                digest.update(block)
                f.write(block)
                left -= len(block)
        entries.append((name, size, digest.hexdigest()))
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--small-kib", type=int, default=100)
    parser.add_argument("--large", type=int, default=4)
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--jobs", default="1,2,4,8")
    args = parser.parse_args()
    ensure_packages()

    root = tempfile.mkdtemp(prefix="download-bench-")
    # nginx's workers run as an unprivileged user and must read the files.
    os.chmod(root, 0o755)
    try:
        www = os.path.join(root, "www")
        os.makedirs(www)
        sets = {
            "%d x %d KiB" % (args.small, args.small_kib): make_files(www, args.small, args.small_kib * 1024, "s"),
            "%d x %d MiB" % (args.large, args.large_mib): make_files(www, args.large, args.large_mib << 20, "l"),
        }
        with bench_support.nginx(root, www) as port:
            base = "http://127.0.0.1:%d/" % port

            print("| set | jobs | tool s | aria2c s | tool MB/s | aria2c MB/s | ratio | tool RSS MB | aria2c RSS MB |")
            print("|---|---|---|---|---|---|---|---|---|")
            for label, entries in sets.items():
                total = sum(size for _, size, _ in entries) / 1e6
                for jobs in [int(j) for j in args.jobs.split(",")]:
                    folder = os.path.join(root, "tool-%d" % jobs)
                    os.makedirs(folder)
                    shutil.copy(args.tool, os.path.join(folder, "OstrelTool"))
                    with open(os.path.join(folder, "list.txt"), "w", newline="") as f:
                        f.write("# Y: Download file,  N: Ignore file.\r\n")
                        for name, size, digest in entries:
                            f.write("Y::site=bench::tovrelid=1::url=%s%s::size=%d::hash=%s::hashtype=sha256\r\n"
                                    % (base, name, size, digest))
                    tool_s, tool_rss, out = timed(["./OstrelTool", "-download", str(jobs), "-file", "list.txt",
                                                   "-no-usehttps", "-skipcachecheck"], folder)
                    if "%d success, 0 failed" % len(entries) not in out:
                        sys.exit("tool run incomplete:\n" + out[-2000:])
                    urls = os.path.join(root, "urls-%d.txt" % jobs)
                    with open(urls, "w") as f:
                        for name, _, _ in entries:
                            f.write(base + name + "\n")
                    target = os.path.join(root, "aria-%d" % jobs)
                    aria_s, aria_rss, _ = bench_support.timed_aria2c(jobs, target, urls, root)
                    print("| %s | %d | %.2f | %.2f | %.0f | %.0f | %.2f | %.0f | %.0f |" % (
                        label, jobs, tool_s, aria_s, total / tool_s, total / aria_s, aria_s / tool_s,
                        tool_rss / 1024, aria_rss / 1024), flush=True)
                    shutil.rmtree(folder)
                    shutil.rmtree(target)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
