#!/usr/bin/env python3
"""A full site-list run of the built tool against the sum of its parts, all served by nginx.

nginx on 127.0.0.1 (Debian's nginx-light; this script installs it and aria2 when missing, and starts
and stops its own nginx with a configuration in a temporary folder) serves one static content site:
its directory list and full-site archive, whose content messages name the given number of
downloads (100 KiB of random content each by default, ten per message) that nginx serves too. Each
tool folder gets its history from "-createsitelist" (not timed; the web-console list is empty).
Timed, by /usr/bin/time -v, in one run on the same files:
  full    "-site list.txt -download N -cache c": gather, parse, save, download into the cache;
  gather  "-site list.txt" in a second tool folder (the site flagged G): gather, parse, save;
  aria2c  the same downloads, -j N, one connection per file, no digest check.
The ratio is full / (gather + aria2c).

Usage: site_list_bench.py <OstrelTool> [--files 1000] [--kib 100] [--jobs 8]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile

import bench_support
from bench_support import timed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from content_server import compressed_file, directory_list, site_archive  # noqa: E402

PER_MESSAGE = 10


def content_digest(base, files):
    """The site's content: one message per PER_MESSAGE files, its action prefetching them."""
    parts = ["MIME-Version: 1.0\nSubject: bench\nContent-Type: multipart/digest; boundary=\"XX\"\n\n"]
    for first in range(0, len(files), PER_MESSAGE):
        tovrel = first // PER_MESSAGE + 1
        parts.append("--XX\n\nSubject: Fix %d\nX-Tovrel-ID: %d\nX-Relevant-When: true\n"
                     "Content-Type: multipart/related; boundary=\"RR\"\n\n--RR\nContent-Type: text/html\n\n"
                     "<A href=\"cid:act1\"><!-- StartQXLTovrelLink -->here<!-- EndQXLTovrelLink --></A>\n"
                     "--RR\nContent-Type: application/x-Tovrel-Windows-Shell\nContent-ID: act1\n\n" % (tovrel, tovrel))
        for name, size, sha1 in files[first:first + PER_MESSAGE]:
            parts.append("prefetch %s sha1:%s size:%d %s/files/%s\n" % (name, sha1, size, base, name))
        parts.append("--RR--\n")
    parts.append("--XX--\n")
    return "".join(parts)


def tool_folder(root, name, tool, registry, flag):
    """A tool folder whose history holds the bench site, listed with the flag (the web-console common
    site, which nginx does not serve, is left out)."""
    folder = os.path.join(root, name)
    os.makedirs(folder)
    shutil.copy(tool, os.path.join(folder, "OstrelTool"))
    env = dict(os.environ, OSTREL_REGISTRY=registry)
    timed(["./OstrelTool", "-createsitelist", "list.txt", "-no-usehttps"], folder, env)
    with open(os.path.join(folder, "list.txt"), newline="") as f:
        lines = f.read().split("\r\n")
    lines = [flag + line[1:] if "::QXL Support::" in line else
             "N" + line[1:] if "::WebUI Common::" in line else line for line in lines]
    with open(os.path.join(folder, "list.txt"), "w", newline="") as f:
        f.write("\r\n".join(lines))
    return folder, env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--kib", type=int, default=100)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()
    bench_support.ensure_packages((("nginx-light", "nginx"), ("aria2", "aria2c")))

    root = tempfile.mkdtemp(prefix="site-list-bench-")
    os.chmod(root, 0o755)  # nginx's workers run as an unprivileged user and must read the files
    try:
        www = os.path.join(root, "www")
        for sub in ("files", "site", "webui"):
            os.makedirs(os.path.join(www, sub))
        files = []
        for i in range(args.files):
            name = "f%05d.bin" % i
            body = os.urandom(args.kib * 1024)
            with open(os.path.join(www, "files", name), "wb") as f:
                f.write(body)
            files.append((name, len(body), hashlib.sha1(body).hexdigest()))
        with open(os.path.join(www, "webui", "sites.txt"), "w") as f:
            f.write("[Common]\r\n")
        with bench_support.nginx(root, www) as port:
            base = "http://127.0.0.1:%d" % port
            with open(os.path.join(www, "site", "fullsite"), "wb") as f:
                f.write(site_archive({"content.tvf": content_digest(base, files)}))
            with open(os.path.join(www, "site", "list"), "wb") as f:
                f.write(compressed_file(directory_list({"path": "/site", "version": 7}, base)))

            registry = os.path.join(root, "registry.reg")
            with open(registry, "w", newline="") as f:
                f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\DefaultSites]\r\n"
                        "\"SupportSiteGatherURL\"=\"%s/site/list\"\r\n"
                        "\"WebUICommonSiteGatherURL\"=\"%s/none/list\"\r\n"
                        "\"WebUISiteListURL\"=\"%s/webui/sites.txt\"\r\n" % (base, base, base))

            full_folder, env = tool_folder(root, "full", args.tool, registry, "A")
            full_s, full_rss, out = timed(["./OstrelTool", "-site", "list.txt", "-download", str(args.jobs), "-cache",
                                           "c", "-no-usehttps"], full_folder, env)
            if "%d success, 0 failed" % args.files not in out:
                sys.exit("full run incomplete:\n" + out[-3000:])
            gather_folder, env = tool_folder(root, "gather", args.tool, registry, "G")
            gather_s, gather_rss, out = timed(["./OstrelTool", "-site", "list.txt", "-no-usehttps"], gather_folder, env)
            if "Gathered 1 site." not in out:
                sys.exit("gather run incomplete:\n" + out[-3000:])

            urls = os.path.join(root, "urls.txt")
            with open(urls, "w") as f:
                for name, _, _ in files:
                    f.write("%s/files/%s\n" % (base, name))
            aria_s, aria_rss, _ = bench_support.timed_aria2c(args.jobs, os.path.join(root, "aria"), urls, root)

            print("%d downloads of %d KiB in %d messages, %d jobs" % (
                args.files, args.kib, (args.files + PER_MESSAGE - 1) // PER_MESSAGE, args.jobs))
            print("| run | wall s | peak RSS MB |")
            print("|---|---|---|")
            print("| tool -site -download (full) | %.2f | %.0f |" % (full_s, full_rss / 1024))
            print("| tool -site (gather alone) | %.2f | %.0f |" % (gather_s, gather_rss / 1024))
            print("| aria2c, same files | %.2f | %.0f |" % (aria_s, aria_rss / 1024))
            print("ratio full / (gather + aria2c) = %.2f" % (full_s / (gather_s + aria_s)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
