#!/usr/bin/env python3
"""Downloads file sets with the built tool (-download N -file LIST) and with a reference tool, both
from nginx, in interleaved rounds.

The files are served by nginx on 127.0.0.1 (Debian's nginx-light; this script installs it, aria2 and
curl when missing, and starts and stops its own nginx with a configuration in a temporary folder):
by default 1,000 files of 100 KiB and 8 files of 64 MiB of random content. Each round runs, for each
set, the tool in a fresh tool folder with a fresh cache (-skipcachecheck, -no-usehttps; it checks the
size and digest of every file) and then the reference on the same URLs with the same parallelism:
- small files: curl --parallel --parallel-max N (one -K config of url/output pairs) followed by
  sha256sum -c of the fetched files, timed as one command;
- large files: aria2c -j N (one connection per file, no pre-allocation, no digest check).
Both are timed with their peak RSS by /usr/bin/time -v; nginx logs the serial number of each
request's connection, so the table also gives how many connections each side opened. The summary
gives the median of the rounds and the ratio of the medians, tool / reference (at most 1: the tool
is as fast as the reference or faster).

Usage: download_bench.py <OstrelTool> [--rounds 3] [--small 1000] [--small-kib 100] [--large 8]
                         [--large-mib 64] [--jobs 8]
"""

import argparse
import hashlib
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile

import bench_support
from bench_support import timed


def ensure_packages():
    bench_support.ensure_packages((("nginx-light", "nginx"), ("aria2", "aria2c"), ("curl", "curl")))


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


class ConnectionCounter:
    """Counts the distinct connections of the requests nginx logged since the last call."""

    def __init__(self, log):
        self.log = log
        self.offset = 0

    def since_last(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            f.seek(self.offset)
            lines = f.read()
            self.offset = f.tell()
        return len(set(lines.split()))


def write_history(folder):
    """The history of a site list made on this machine, which -download needs (one site; not timed)."""
    db = sqlite3.connect(os.path.join(folder, "Ostrel.db"))
    db.executescript(
        "create table CONFIG ( key TEXT, value TEXT ); insert into CONFIG values ('DBVer', '4');"
        "create table SITES ( URL TEXT NOT NULL PRIMARY KEY, SITEID INTEGER NOT NULL, SiteName TEXT, Version INTEGER, "
        "GatherDate TEXT, WebUISite INTEGER, OtherSite INTEGER NOT NULL DEFAULT 0 );"
        "insert into SITES values ('http://site.example.invalid/cgi-bin/qxgather/one', 1, 'One', 0, NULL, 0, 0);")
    db.commit()
    db.close()


def run_tool(tool, root, base, entries, jobs):
    folder = os.path.join(root, "tool")
    os.makedirs(folder)
    try:
        shutil.copy(tool, os.path.join(folder, "OstrelTool"))
        write_history(folder)
        with open(os.path.join(folder, "list.txt"), "w", newline="") as f:
            f.write("# Y: Download file,  N: Ignore file.\r\n")
            for name, size, digest in entries:
                f.write("Y::site=bench::tovrelid=1::url=%s%s::size=%d::hash=%s::hashtype=sha256\r\n"
                        % (base, name, size, digest))
        seconds, rss, out = timed(["./OstrelTool", "-download", str(jobs), "-file", "list.txt", "-no-usehttps",
                                   "-skipcachecheck"], folder)
        if "%d success, 0 failed" % len(entries) not in out:
            sys.exit("tool run incomplete:\n" + out[-2000:])
        return seconds, rss
    finally:
        shutil.rmtree(folder)


def run_curl(root, base, entries, jobs):
    """curl fetching every URL (jobs at once) and sha256sum checking what it fetched, as one command."""
    target = os.path.join(root, "curl")
    os.makedirs(target)
    try:
        with open(os.path.join(root, "curl.cfg"), "w") as f:
            for name, _, _ in entries:
                f.write('url = "%s%s"\noutput = "%s"\n' % (base, name, os.path.join(target, name)))
        with open(os.path.join(root, "sums.txt"), "w") as f:
            for name, _, digest in entries:
                f.write("%s  %s\n" % (digest, os.path.join(target, name)))
        command = ("curl --parallel --parallel-max %d --fail -sS -K %s/curl.cfg && sha256sum --quiet -c %s/sums.txt"
                   % (jobs, root, root))
        seconds, rss, _ = timed(["sh", "-c", command], root)
        return seconds, rss
    finally:
        shutil.rmtree(target)


def run_aria2c(root, base, entries, jobs):
    target = os.path.join(root, "aria")
    urls = os.path.join(root, "urls.txt")
    with open(urls, "w") as f:
        for name, _, _ in entries:
            f.write(base + name + "\n")
    try:
        seconds, rss, _ = bench_support.timed_aria2c(jobs, target, urls, root)
        return seconds, rss
    finally:
        shutil.rmtree(target, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--small", type=int, default=1000)
    parser.add_argument("--small-kib", type=int, default=100)
    parser.add_argument("--large", type=int, default=8)
    parser.add_argument("--large-mib", type=int, default=64)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    tool = os.path.abspath(args.tool)
    ensure_packages()

    root = tempfile.mkdtemp(prefix="download-bench-")
    # nginx's workers run as an unprivileged user and must read the files and write the log.
    os.chmod(root, 0o777)
    try:
        www = os.path.join(root, "www")
        os.makedirs(www)
        sets = [
            ("%d x %d KiB" % (args.small, args.small_kib), make_files(www, args.small, args.small_kib * 1024, "s"),
             "curl + sha256sum", run_curl),
            ("%d x %d MiB" % (args.large, args.large_mib), make_files(www, args.large, args.large_mib << 20, "l"),
             "aria2c", run_aria2c),
        ]
        log = os.path.join(root, "connections.log")
        with bench_support.nginx(root, www, connection_log=log) as port:
            base = "http://127.0.0.1:%d/" % port
            connections = ConnectionCounter(log)
            results = {label: ([], []) for label, _, _, _ in sets}
            print("| round | set | jobs | tool s | reference | reference s | ratio | tool connections | "
                  "reference connections | tool RSS MB | reference RSS MB |")
            print("|---|---|---|---|---|---|---|---|---|---|---|")
            for round_number in range(1, args.rounds + 1):
                for label, entries, reference, run_reference in sets:
                    connections.since_last()
                    tool_s, tool_rss = run_tool(tool, root, base, entries, args.jobs)
                    tool_connections = connections.since_last()
                    ref_s, ref_rss = run_reference(root, base, entries, args.jobs)
                    ref_connections = connections.since_last()
                    results[label][0].append(tool_s)
                    results[label][1].append(ref_s)
                    print("| %d | %s | %d | %.2f | %s | %.2f | %.2f | %d | %d | %.0f | %.0f |" % (
                        round_number, label, args.jobs, tool_s, reference, ref_s, tool_s / ref_s, tool_connections,
                        ref_connections, tool_rss / 1024, ref_rss / 1024), flush=True)
            print()
            print("| set | reference | tool median s | reference median s | ratio of medians |")
            print("|---|---|---|---|---|")
            for label, _, reference, _ in sets:
                tool_median = statistics.median(results[label][0])
                ref_median = statistics.median(results[label][1])
                print("| %s | %s | %.2f | %.2f | %.2f |" % (label, reference, tool_median, ref_median,
                                                            tool_median / ref_median))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
