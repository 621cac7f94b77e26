#!/usr/bin/env python3
"""Peak memory of the built tool on two large inputs from outside, against the size of the input.

nginx on 127.0.0.1 (installed from Debian when missing, as in site_list_bench.py) serves both:
  webui    "-createsitelist list.txt" in a fresh tool folder whose web-console site list names the
           given number of sites (200,000 by default, about 6.9 MB: half under [Common], the rest in
           ten product sections), then once more in that folder (sites loaded from the history, the
           flags of the old list carried over);
  content  "-site list.txt" (the support site flagged G: gather and parse, no downloads) of a site
           whose one content file holds the given number of content messages (100,000 by default,
           about 58 MB), each with relevance, a short description and an action that prefetches a file.
Each run is timed by /usr/bin/time -v; the table gives the input size, the peak RSS and their ratio.

Usage: memory_bench.py <OstrelTool> [--sites 200000] [--messages 100000] [--only webui|content]
"""

import argparse
import os
import shutil
import sys
import tempfile

import bench_support
from bench_support import timed

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from content_server import compressed_file, directory_list, site_archive  # noqa: E402


def webui_list(sites):
    """About 35 bytes a site: "S{n}=http://h{n % 97}.invalid/s{n}"."""
    lines = ["[Common]"]
    for n in range(sites):
        if n == sites // 2 or (n > sites // 2 and n % (sites // 20 or 1) == 0):
            lines.append("[Product %d]" % n)
        lines.append("S%d=http://h%d.invalid/s%d" % (n, n % 97, n))
    return "\r\n".join(lines) + "\r\n"


def content_digest(messages):
    """About 580 bytes a message."""
    parts = ["MIME-Version: 1.0\nSubject: bench\nContent-Type: multipart/digest; boundary=\"XX\"\n\n"]
    for n in range(1, messages + 1):
        parts.append(
            "--XX\n\nSubject: Update %d for a product\nX-Tovrel-ID: %d\nX-Tovrel-Category: Security Update\n"
            "X-Tovrel-Source: Vendor\nX-Tovrel-Source-ID: KB%d\nX-Tovrel-Source-Severity: Important\n"
            "X-Relevant-When: exists file \"c:\\windows\\a%d.dll\"\n"
            "Content-Type: multipart/related; boundary=\"RR\"\n\n--RR\nContent-Type: text/html\n\n"
            "<A href=\"cid:act1\"><!-- StartQXLTovrelLink -->here<!-- EndQXLTovrelLink --></A>\n"
            "--RR\nContent-Type: application/x-Tovrel-Windows-Shell\nContent-ID: act1\n\n"
            "prefetch u%d.exe sha1:%040x size:%d http://files.invalid/u%d.exe\nwait __Download\\u%d.exe\n--RR--\n"
            % (n, n, n, n, n, n, 1000 + n, n, n))
    parts.append("--XX--\n")
    return "".join(parts)


def tool_folder(root, name, tool, registry):
    folder = os.path.join(root, name)
    os.makedirs(folder)
    shutil.copy(tool, os.path.join(folder, "OstrelTool"))
    return folder, dict(os.environ, OSTREL_REGISTRY=registry)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--sites", type=int, default=200000)
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--only", choices=("webui", "content"), help="run one of the two cases")
    args = parser.parse_args()
    bench_support.ensure_packages((("nginx-light", "nginx"),))

    root = tempfile.mkdtemp(prefix="memory-bench-")
    os.chmod(root, 0o755)  # nginx's workers run as an unprivileged user and must read the files
    try:
        www = os.path.join(root, "www")
        for sub in ("site", "webui", "empty"):
            os.makedirs(os.path.join(www, sub))
        webui = webui_list(args.sites).encode()
        with open(os.path.join(www, "webui", "sites.txt"), "wb") as f:
            f.write(webui)
        with open(os.path.join(www, "empty", "sites.txt"), "wb") as f:
            f.write(b"[Common]\r\n")
        digest = content_digest(args.messages)
        with bench_support.nginx(root, www) as port:
            base = "http://127.0.0.1:%d" % port
            with open(os.path.join(www, "site", "fullsite"), "wb") as f:
                f.write(site_archive({"content.tvf": digest}))
            with open(os.path.join(www, "site", "list"), "wb") as f:
                f.write(compressed_file(directory_list({"path": "/site", "version": 7}, base)))

            def registry(name, webui_path):
                path = os.path.join(root, name + ".reg")
                with open(path, "w", newline="") as f:
                    f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\DefaultSites]\r\n"
                            "\"SupportSiteGatherURL\"=\"%s/site/list\"\r\n"
                            "\"WebUICommonSiteGatherURL\"=\"%s/none/list\"\r\n"
                            "\"WebUISiteListURL\"=\"%s/%s/sites.txt\"\r\n" % (base, base, base, webui_path))
                return path

            rows = []
            mb = 1000.0 * 1000.0
            if args.only in (None, "webui"):
                folder, env = tool_folder(root, "webui", args.tool, registry("webui", "webui"))
                wall, rss, out = timed(["./OstrelTool", "-createsitelist", "list.txt", "-no-usehttps"], folder, env)
                if "Site List written" not in out:
                    sys.exit("web-console run incomplete:\n" + out[-3000:])
                rows.append(("-createsitelist, web-console list of %d sites" % args.sites, len(webui), wall, rss))
                # Again over the history and the list of the first run: the sites are loaded from the
                # history and the flags of the old list carried over.
                wall, rss, out = timed(["./OstrelTool", "-createsitelist", "list.txt", "-no-usehttps"], folder, env)
                if "Site List written" not in out:
                    sys.exit("second web-console run incomplete:\n" + out[-3000:])
                rows.append(("-createsitelist again, over that history and list", len(webui), wall, rss))

            if args.only in (None, "content"):
                folder, env = tool_folder(root, "content", args.tool, registry("content", "empty"))
                timed(["./OstrelTool", "-createsitelist", "list.txt", "-no-usehttps"], folder, env)
                with open(os.path.join(folder, "list.txt"), newline="") as f:
                    lines = f.read().split("\r\n")
                lines = ["G" + line[1:] if "::QXL Support::" in line else
                         "N" + line[1:] if "::WebUI Common::" in line else line for line in lines]
                with open(os.path.join(folder, "list.txt"), "w", newline="") as f:
                    f.write("\r\n".join(lines))
                wall, rss, out = timed(["./OstrelTool", "-site", "list.txt", "-no-usehttps"], folder, env)
                if "Gathered 1 site." not in out:
                    sys.exit("content run incomplete:\n" + out[-3000:])
                rows.append(("-site, one content file of %d messages" % args.messages, len(digest), wall, rss))

            print("| run | input | wall s | peak RSS MB | peak RSS / input |")
            print("|---|---|---|---|---|")
            for name, size, wall, rss in rows:
                print("| %s | %.1f MB | %.2f | %.0f | %.1f |" % (
                    name, size / mb, wall, rss * 1024 / mb, rss * 1024.0 / size))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
