#!/usr/bin/env bash
# Shows one complete exchange of a request for a response on this machine, with nothing but loopback:
#   1. builds the release tool if needed and copies it into a new tool folder;
#   2. makes a throw-away certificate authority and a server certificate for 127.0.0.1;
#   3. starts the project's content server (tools/content_server.py) over HTTPS with three generated
#      sites: "alpha" has an update (the request holds version 10, the server has 12), "beta" is
#      current (both at 3), "gamma" is new to the server (version 0 asked, 5 served);
#   4. writes OstrelRequest.xml naming the three sites and runs `OstrelTool -cligather` with the test CA;
#   5. prints the tool's console output and what the response holds (sites, versions, entries).
# The server is stopped when the script ends, whatever happens; the folder is kept and its path shown.
# Exits non-zero when any step fails. Run ./setup.sh once before (it installs the build's packages).
#   tools/try_exchange.sh [FOLDER]      FOLDER: where to work (default: a new folder under /tmp)
# OSTREL_TOOL=path uses that built program instead of building the release one (the project's test does).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tools/try_support.sh"
make_try_folder "${1:-}" /tmp/ostrel-try.XXXXXX

cat > "$work/sites.json" <<'JSON'
{"sites": [
  {"path": "/cgi-bin/qxgather/alpha", "version": 12,
   "files": {"readme.txt": "The alpha site, version 12.", "fixlets/update.txt": "new content"},
   "nonclient": [{"kind": "NONCLIENTFILE", "name": "helper.bin", "content": "a non-client file"}],
   "diffs": {"10": "the changes from version 10 to 12"}},
  {"path": "/cgi-bin/qxgather/beta", "version": 3, "files": {"beta.txt": "beta"}},
  {"path": "/cgi-bin/qxgather/gamma", "version": 5, "files": {"gamma.txt": "gamma, a site new to the server"}}
]}
JSON

start_try_server
port=$content_port
echo "content server: pid $content_pid, https://127.0.0.1:$port/"

step "Writing the request ($tool/OstrelRequest.xml)"
base="https://127.0.0.1:$port/cgi-bin/qxgather"
cat > "$tool/OstrelRequest.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<OstrelRequest>
	<ServerDbVersion>Vavevudave 11.113</ServerDbVersion>
	<InstallationDate>2024-01-15</InstallationDate>
	<ServerDatabase>Try-out server</ServerDatabase>
	<ServerOs>Linux</ServerOs>
	<Sites>
		<Site>
			<URL>$base/alpha</URL>
			<Version>10</Version>
		</Site>
		<Site>
			<URL>$base/beta</URL>
			<Version>3</Version>
		</Site>
		<Site>
			<URL>$base/gamma</URL>
			<Version>0</Version>
		</Site>
	</Sites>
	<WebUISites>
	</WebUISites>
</OstrelRequest>
XML
cat "$tool/OstrelRequest.xml"

step "Running: OstrelTool -cligather -usehttps -cacert $pki/ca.pem"
status=0
(cd "$tool" && ./OstrelTool -cligather -usehttps -cacert "$pki/ca.pem") || status=$?
if [ "$status" -ne 0 ]; then
  echo "The exchange failed with exit code $status." >&2
  exit "$status"
fi

step "What the response holds ($tool/OstrelResponse)"
python3 "$here/tools/list_response.py" "$tool/OstrelResponse"

step "Done"
echo "The request was exchanged for the response; the request file was deleted by the tool."
echo "Everything is in $work (tool folder: $tool, its logs beside the tool; server requests: $work/requests.jsonl)."
