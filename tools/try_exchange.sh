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
work="${1:-$(mktemp -d /tmp/ostrel-try.XXXXXX)}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
tool="$work/tool"
pki="$work/pki"
mkdir -p "$tool" "$pki"
. "$here/tools/try_support.sh"

copy_tool "$tool"

step "Making a test certificate authority and a server certificate for 127.0.0.1 ($pki)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/O=Ostrel Try/CN=Ostrel Try CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/O=Ostrel Try/CN=127.0.0.1" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$pki/server.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
    -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null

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

step "Starting the content server on 127.0.0.1 over HTTPS"
trap stop_content_server EXIT
start_content_server "$work" --sites "$work/sites.json" --log "$work/requests.jsonl" \
    --cert "$pki/server.pem" --key "$pki/server.key"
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
