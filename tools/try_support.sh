# Sourced by the try-out scripts (try_exchange.sh, try_sitelist.sh, try_server_road.sh).
#   step TEXT...                          prints a step's heading
#   copy_tool FOLDER                      puts OstrelTool into FOLDER: the program OSTREL_TOOL names,
#                                          else the release build (build/release), built when needed
#   start_content_server FOLDER ARGS...   runs the project's content server (content_server.py ARGS)
#                                          on 127.0.0.1 in the background, its output in
#                                          FOLDER/server.out and FOLDER/server.err, waits for its
#                                          "PORT <n>" line and sets content_pid and content_port;
#                                          returns non-zero, showing its errors, when it does not start
#   stop_content_server                   ends it, if it runs
#   make_try_folder GIVEN TEMPLATE        sets work to the folder GIVEN, or when it is empty to a new
#                                          one made by mktemp -d TEMPLATE; puts the tool into
#                                          work/tool and a throw-away certificate authority (ca.pem)
#                                          and a server certificate for 127.0.0.1 (server.pem,
#                                          server.key) into work/pki; sets tool and pki to them
#   start_try_server                      after make_try_folder: starts the content server over HTTPS
#                                          with work/sites.json, logging to work/requests.jsonl, and
#                                          stops it when the script ends
try_top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

step() { printf '\n== %s\n' "$*"; }

copy_tool() {
  if [ -n "${OSTREL_TOOL:-}" ]; then
    step "Using the tool $OSTREL_TOOL"
    cp "$OSTREL_TOOL" "$1/OstrelTool"
  else
    step "Building the release tool (build/release)"
    if [ ! -f "$try_top/build/release/build.ninja" ]; then
      cmake -S "$try_top" -B "$try_top/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF >/dev/null
    fi
    cmake --build "$try_top/build/release" --target OstrelTool >/dev/null
    cp "$try_top/build/release/OstrelTool" "$1/"
  fi
}

content_pid=""
content_port=""

start_content_server() {
  local folder=$1
  shift
  python3 -u "$try_top/tools/content_server.py" "$@" >"$folder/server.out" 2>"$folder/server.err" &
  content_pid=$!
  content_port=""
  # Up to a minute: a busy machine can take seconds to start Python with its TLS modules.
  for _ in $(seq 1 600); do
    content_port="$(sed -n 's/^PORT \([0-9][0-9]*\)$/\1/p' "$folder/server.out" 2>/dev/null | head -n 1)"
    [ -n "$content_port" ] && return 0
    kill -0 "$content_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "The content server did not start:" >&2
  cat "$folder/server.err" >&2
  return 1
}

stop_content_server() {
  if [ -n "$content_pid" ] && kill -0 "$content_pid" 2>/dev/null; then
    kill "$content_pid" 2>/dev/null || true
    wait "$content_pid" 2>/dev/null || true
  fi
}

make_try_folder() {
  work="${1:-$(mktemp -d "$2")}"
  mkdir -p "$work"
  work="$(cd "$work" && pwd)"
  tool="$work/tool"
  pki="$work/pki"
  mkdir -p "$tool" "$pki"
  copy_tool "$tool"
  step "Making a test certificate authority and a server certificate for 127.0.0.1 ($pki)"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/O=Ostrel Try/CN=Ostrel Try CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/O=Ostrel Try/CN=127.0.0.1" -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
      -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
}

start_try_server() {
  step "Starting the content server on 127.0.0.1 over HTTPS"
  trap stop_content_server EXIT
  start_content_server "$work" --sites "$work/sites.json" --log "$work/requests.jsonl" \
      --cert "$pki/server.pem" --key "$pki/server.key"
}
