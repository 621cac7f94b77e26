#!/usr/bin/env bash
# Shows the site-list road on this machine, with nothing but loopback:
#   1. builds the release tool if needed and copies it into a new tool folder;
#   2. makes a throw-away certificate authority and a server certificate for 127.0.0.1;
#   3. starts the project's content server (tools/content_server.py) over HTTPS with the two
#      built-in sites, three web-console sites and the web-console site list naming them; the
#      content of "Alpha" names two files to download, which the server also serves;
#   4. writes a settings file that points the built-in addresses (WebUISiteListURL, ...) at it;
#   5. runs `OstrelTool -createSitelist sites.txt`, sets Alpha's flag to A (gather and download) and
#      Beta's to G (gather only), runs `OstrelTool -site sites.txt -download 4` and shows the cache,
#      then `-checktovrel` (no file is missing) and `-status`.
# The server is stopped when the script ends, whatever happens; the folder is kept and its path shown.
# Exits non-zero when any step fails. Run ./setup.sh once before (it installs the build's packages).
#   tools/try_sitelist.sh [FOLDER]      FOLDER: where to work (default: a new folder under /tmp)
# OSTREL_TOOL=path uses that built program instead of building the release one (the project's test does).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tools/try_support.sh"
make_try_folder "${1:-}" /tmp/ostrel-try-sitelist.XXXXXX

cat > "$work/sites.json" <<'JSON'
{"webui_list": {"path": "/webui/sites.txt",
                "sections": {"Common": {"Alpha": "/cgi-bin/qxgather/alpha", "Beta": "/cgi-bin/qxgather/beta"},
                             "Product": {"Gamma": "/cgi-bin/qxgather/gamma"}}},
 "sites": [
  {"path": "/cgi-bin/qxgather/support", "version": 2, "files": {"support.txt": "the built-in support site"}},
  {"path": "/cgi-bin/qxgather/webui-common", "version": 4, "files": {"common.txt": "the web-console common site"}},
  {"path": "/cgi-bin/qxgather/alpha", "version": 12, "files": {"readme.txt": "The alpha site, version 12."},
   "tovrel_id": 40,
   "downloads": {"patch-1.bin": "the first file that alpha's content names",
                 "patch-2.bin": "the second file, a little longer than the first one"}},
  {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma"}}
]}
JSON

start_try_server
base="https://127.0.0.1:$content_port"
echo "content server: pid $content_pid, $base/ (web-console site list: $base/webui/sites.txt)"

step "Writing the settings file ($work/registry.reg) and pointing the tool at it (OSTREL_REGISTRY)"
cat > "$work/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\OstrelTool\\DefaultSites]
"SupportSiteGatherURL"="$base/cgi-bin/qxgather/support"
"WebUICommonSiteGatherURL"="$base/cgi-bin/qxgather/webui-common"
"WebUISiteListURL"="$base/webui/sites.txt"
REG
cat "$work/registry.reg"
# The user's own settings stay out of the try-out.
export OSTREL_REGISTRY="$work/registry.reg" OSTREL_USER_REGISTRY="$work/user-registry.reg"

run() {
  step "Running: OstrelTool $*"
  local status=0
  (cd "$tool" && ./OstrelTool "$@") || status=$?
  if [ "$status" -ne 0 ]; then
    echo "OstrelTool $1 failed with exit code $status." >&2
    exit "$status"
  fi
}
tls=(-usehttps -cacert "$pki/ca.pem")

run -createSitelist sites.txt "${tls[@]}"
step "The site list ($tool/sites.txt)"
cat "$tool/sites.txt"

step "Setting the flags: Alpha A (gather and download), Beta G (gather only)"
sed -i -e 's/^N::Alpha::/A::Alpha::/' -e 's/^N::Beta::/G::Beta::/' "$tool/sites.txt"
grep -E '::(Alpha|Beta)::' "$tool/sites.txt"

run -site sites.txt -download 4 "${tls[@]}"

step "The cache ($tool/cache): the files named by their digest"
(cd "$tool/cache" && find . -type f -printf '%P  (%s bytes)\n' | sort)

run -site sites.txt -checktovrel "${tls[@]}"
run -status

step "Done"
echo "The web-console sites were listed, Alpha and Beta gathered into $tool/OstrelResponse, and the files"
echo "that Alpha's content names downloaded into the cache."
echo "Everything is in $work (tool folder: $tool, its logs beside the tool; server requests: $work/requests.jsonl)."
