#!/usr/bin/env python3
"""A loopback content server that answers the gather protocol with generated sites.

Started by tests on 127.0.0.1 with a port the system picks; it prints "PORT <n>" on its first line
of standard output and serves until it is killed. The sites come from a JSON file:

  {"sites": [{"path": "/cgi-bin/qxgather/alpha", "version": 12,
              "files": {"readme.txt": "text", "sub/data.bin": "more"},
              "nonclient": [{"kind": "NONCLIENTFILE", "name": "tool.exe", "content": "..."},
                            {"kind": "NONCLIENTFILEPATH", "path": "a/b/", "name": "c.txt",
                             "content": "..."}],
              "diffs": {"11": "difference 11 to 12", "9": "difference 9 to 12"},
              "fault": null}]}

A gather request (GET of the site path) must carry the gather headers and user agent, else 400.
When the client's version equals the site's the body is empty; otherwise it is the compressed MIME
directory list, which names the full-site archive ("<path>/fullsite"), the difference files
("<path>/diffs/__diffsite<N>") and the non-client files ("<path>/nc/<i>"). Faults per site:
"404" (every request of the site), "notready" (a directory list that is not a compressed file),
"dotdot" (a non-client entry whose path climbs out with ".."), "stall" (the directory list
announces a body and never sends it), "garbled" (a directory list that is compressed but not a
file list). "client_entries" and "client_entry_size" add that many FILE entries of that stated size
to the directory list (never served), to make a large-looking site cheaply.
Hostile faults: "trickle" (the directory list's body comes one byte every 0.25 s, for at most 60 s),
"bomb" (the full-site archive holds "bomb.bin": "bomb_bytes" zero bytes, 8 MiB unless given),
"endless" (the full-site body announces 1 TiB and sends zeros until the client hangs up, at most
"endless_bytes", 1 GiB unless given),
"barelf" (the directory list's response head ends its lines with a bare LF), "nc404" (the last non-client
file answers 404). "version_text" puts
that text in the list's Version header; "fullsite_url" replaces the list's full-site address ("PORT"
in it stands for the server's port). Every request is appended as a JSON line to the --log file.

A site's "downloads" ({"fix.bin": "content", ...}) are files its content names for download: the
site's archive gains "content.tvf", a content digest of one message ("tovrel_id", 1 unless given)
that is always relevant and whose action prefetches each file by its name, size, SHA-1 and SHA-256
from "<path>/downloads/<name>", where the server serves it (to any user agent).

The web-console site list is served at the path of "webui_list", from its sections in order:

  {"webui_list": {"path": "/webui/sites.txt",
                  "sections": {"Common": {"Alpha": "/cgi-bin/qxgather/alpha"},
                               "Product": {"Gamma": "/cgi-bin/qxgather/gamma"}}},
   "sites": [...]}

Each site is a line "name=URL", a URL that starts with "/" on this server; the list's request must
carry its user agent and the no-cache headers, else 400.

File contents are texts whose characters are written in UTF-8, but for U+DC80 to U+DCFF (in JSON
"\\udc80" to "\\udcff"), each of which stands for the one byte 0x80 to 0xFF: content can so carry
bytes that are not UTF-8.

Usage: content_server.py --sites sites.json --log requests.jsonl [--cert server.pem --key server.key]
"""

import argparse
import hashlib
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time
import zlib

from ostrel_formats import MAGIC, crc32_msb, date_text

USER_AGENT = "VeraVerozoZarazid 11.0.7.61"
WEBUI_LIST_USER_AGENT = "OstrelCLI 11.0.7.61"
WEBUI_LIST_HEADERS = {"pragma": "no-cache", "cache-control": "no-cache"}
GATHER_HEADERS = {
    "x_morvex_directory": "signed",
    "pragma": "no-cache",
    "cache-control": "no-cache",
    "x_morvex_last_server_date": "<enterprisemirror>",
    "x_morvex_client_valid": "true",
}


def raw_bytes(text):
    """The bytes of a content text: UTF-8, with U+DC80 to U+DCFF standing for the bytes 0x80 to 0xFF."""
    return text.encode("utf-8", "surrogateescape")


def compressed_file(content):
    return MAGIC + crc32_msb(content).to_bytes(4, "big") + zlib.compress(content)


def archive(entries):
    """entries: (name, bytes or None for a folder); names use "/"; returns the compressed archive."""
    out = bytearray()
    stamp = date_text(1700000000).encode()
    for name, content in entries:
        raw = name.encode("utf-8")
        if content is None:
            raw += b"/"
            content = b""
        if any(b >= 0x80 for b in raw):
            out += b"2"
        out += b"_" + bytes([len(raw) + 1]) + raw + b"\x00"
        out += bytes([len(stamp)]) + stamp
        out += len(content).to_bytes(4, "little") + content
    out += b"_\x00"
    return compressed_file(bytes(out))


def site_archive(files):
    folders = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    entries = [(f, None) for f in sorted(folders)]
    entries += [(name, raw_bytes(content)) for name, content in sorted(files.items())]
    return archive(entries)


def download_message(site, base):
    """The content digest of a site with downloads: one message whose action prefetches them all."""
    tovrel_id = site.get("tovrel_id", 1)
    lines = []
    for name, content in sorted(site["downloads"].items()):
        body = raw_bytes(content)
        lines.append("prefetch %s sha1:%s size:%d %s%s/downloads/%s sha256:%s" % (
            name, hashlib.sha1(body).hexdigest(), len(body), base, site["path"], name,
            hashlib.sha256(body).hexdigest()))
    return "\n".join([
        "MIME-Version: 1.0",
        "Subject: content",
        "Content-Type: multipart/digest; boundary=\"XX\"",
        "",
        "--XX",
        "",
        "Subject: Files of %s" % site["path"].rsplit("/", 1)[-1],
        "X-Tovrel-ID: %d" % tovrel_id,
        "X-Relevant-When: true",
        "X-Tovrel-Source: Vendor",
        "Content-Type: multipart/related; boundary=\"RR\"",
        "",
        "--RR",
        "Content-Type: text/html",
        "",
        "<A href=\"cid:act1\"><!-- StartQXLTovrelLink -->fetch<!-- EndQXLTovrelLink --></A>",
        "--RR",
        "Content-Type: application/x-Tovrel-Windows-Shell",
        "Content-ID: act1",
        "",
    ] + lines + ["--RR--", "--XX--", ""])


def webui_list(listing, base):
    lines = ["; the web-console sites of this server"]
    for section, sites in listing.get("sections", {}).items():
        lines.append("[%s]" % section)
        lines += ["%s=%s" % (name, base + url if url.startswith("/") else url) for name, url in sites.items()]
    return ("\r\n".join(lines) + "\r\n").encode("utf-8")


def directory_list(site, base):
    version = site["version"]
    diffs = site.get("diffs", {})
    difflist = "".join("1" if str(version - 1 - i) in diffs else "0" for i in range(max(version - 1, 0)))
    boundary = "dirlist-boundary"
    lines = [
        "MIME-Version: 1.0",
        "Content-Type: multipart/x-directory2; boundary=\"%s\"" % boundary,
        "Version: %s" % site.get("version_text", version),
        "FullSiteURL: %s" % site.get("fullsite_url", "%s%s/fullsite" % (base, site["path"])).replace(
            "PORT", base.rsplit(":", 1)[-1]),
        "SiteDiffBaseURL: %s%s/diffs/" % (base, site["path"]),
        "SiteDiffList: %s" % site.get("difflist", difflist),
        "Source-Versions: 1",
        "",
    ]
    nonclient = list(site.get("nonclient", []))
    if site.get("fault") == "dotdot":
        nonclient.append({"kind": "NONCLIENTFILEPATH", "path": "../", "name": "escape.txt", "content": "x"})
    for index, entry in enumerate(nonclient):
        name = entry.get("path", "") + entry["name"]
        lines += [
            "--" + boundary,
            "Content-Type: text/plain",
            "",
            "type: %s" % entry["kind"],
            "name: %s" % name,
            "url: %s%s/nc/%d" % (base, site["path"], index),
            "size: %d" % len(raw_bytes(entry["content"])),
            "modified: Tue, 14 Nov 2023 22:13:20 +0000",
            "creation-versions: 1",
            "",
        ]
    # Client files are only stated: the gatherer passes them over, but they count for its notices.
    for index in range(site.get("client_entries", 0)):
        lines += [
            "--" + boundary,
            "Content-Type: text/plain",
            "",
            "type: FILE",
            "name: client%d.bin" % index,
            "url: %s%s/client/%d" % (base, site["path"], index),
            "size: %d" % site.get("client_entry_size", 1),
            "modified: Tue, 14 Nov 2023 22:13:20 +0000",
            "creation-versions: 1",
            "",
        ]
    lines.append("--" + boundary + "--")
    lines.append("")
    return "\r\n".join(lines).encode()


class ContentHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestContentServer"

    def log_message(self, *args):
        pass

    def _record(self):
        entry = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}
        with self.server.log_lock:
            with open(self.server.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def _send(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _base(self):
        scheme = "https" if self.server.tls else "http"
        return "%s://%s" % (scheme, self.headers.get("Host"))

    def do_GET(self):
        self._record()
        webui = self.server.webui_list
        if webui and self.path == webui["path"]:
            return self._webui_list(webui)
        for site in self.server.sites:
            path = site["path"]
            if self.path == path:
                return self._gather(site)
            if self.path.startswith(path + "/"):
                return self._content(site, self.path[len(path) + 1:])
        self._send(404)

    def _misses(self, user_agent, expected):
        """What the request lacks of the user agent and headers a client must send, or None."""
        headers = {k.lower(): v for k, v in self.headers.items()}
        if headers.get("user-agent") != user_agent:
            return b"bad user agent"
        for name, value in expected.items():
            if headers.get(name) != value:
                return ("bad header " + name).encode()
        return None

    def _webui_list(self, webui):
        missing = self._misses(WEBUI_LIST_USER_AGENT, WEBUI_LIST_HEADERS)
        if missing:
            return self._send(400, missing)
        return self._send(200, webui_list(webui, self._base()))

    def _gather(self, site):
        missing = self._misses(USER_AGENT, GATHER_HEADERS)
        if missing:
            return self._send(400, missing)
        headers = {k.lower(): v for k, v in self.headers.items()}
        known = headers.get("x_morvex_client_site_version", "")
        if not known.isdigit() or known != str(int(known)):
            return self._send(400, b"bad version header")
        fault = site.get("fault")
        if fault == "404":
            return self._send(404)
        if fault == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
            return None
        if fault == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(240):
                    self.wfile.write(b"#")
                    self.wfile.flush()
                    time.sleep(0.25)
            except OSError:
                pass
            self.close_connection = True
            return None
        if fault == "notready":
            return self._send(200, b"Site content is being prepared. Try again later.")
        if int(known) == site["version"]:
            return self._send(200)
        if fault == "garbled":
            return self._send(200, compressed_file(b"this is not a MIME file list"))
        body = compressed_file(directory_list(site, self._base()))
        if fault == "barelf":
            head = "HTTP/1.1 200 OK\nContent-Length: %d\nX-Content-Server: bare-lf\n\n" % len(body)
            self.wfile.write(head.encode() + body)
            return None
        return self._send(200, body)

    def _content(self, site, rest):
        headers = {k.lower(): v for k, v in self.headers.items()}
        if rest.startswith("downloads/") and site.get("fault") != "404":
            content = site.get("downloads", {}).get(rest[len("downloads/"):])
            return self._send(404) if content is None else self._send(200, raw_bytes(content))
        if site.get("fault") == "404" or headers.get("user-agent") != USER_AGENT:
            return self._send(404)
        if rest == "fullsite" and site.get("fault") == "endless":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 40))
            self.end_headers()
            block = bytes(256 * 1024)
            try:
                for _ in range(site.get("endless_bytes", 1 << 30) // len(block)):
                    self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return None
        if rest == "fullsite" and site.get("fault") == "bomb":
            return self._send(200, archive([("bomb.bin", bytes(site.get("bomb_bytes", 8 << 20)))]))
        if rest == "fullsite":
            files = dict(site.get("files", {}))
            if site.get("downloads"):
                files["content.tvf"] = download_message(site, self._base())
            return self._send(200, site_archive(files))
        if rest.startswith("diffs/__diffsite"):
            content = site.get("diffs", {}).get(rest[len("diffs/__diffsite"):])
            if content is None or headers.get("connection", "").lower() != "keep-alive":
                return self._send(404)
            return self._send(200, compressed_file(raw_bytes(content)))
        if rest.startswith("nc/") and rest[3:].isdigit():
            nonclient = list(site.get("nonclient", []))
            if site.get("fault") == "dotdot":
                nonclient.append({"content": "x"})
            index = int(rest[3:])
            if site.get("fault") == "nc404" and index == len(nonclient) - 1:
                return self._send(404)
            if index < len(nonclient) and headers.get("connection", "").lower() == "keep-alive":
                return self._send(200, raw_bytes(nonclient[index]["content"]))
        return self._send(404)


class ContentServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sites", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    with open(args.sites) as f:
        sites = json.load(f)
    server = ContentServer(("127.0.0.1", 0), ContentHandler)
    server.sites = sites["sites"]
    server.webui_list = sites.get("webui_list")
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.tls = bool(args.cert)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
