#!/usr/bin/env bash
# A throw-away PostgreSQL server that stands in for the management server's database in tests.
#
#   tools/serverdb.sh start STATE_DIR [SCHEMA.sql]   start a server and load the schema
#   tools/serverdb.sh stop  STATE_DIR                stop it and remove everything it made
#
# start makes a temporary folder (mktemp, under TMPDIR or /tmp: Unix socket paths are short) with
# the cluster, its socket, its log and an ODBC configuration, runs the server as the "postgres"
# system user when called as root (PostgreSQL refuses to run as root) and listens on that socket
# only: no TCP port is opened, so servers of several build folders never meet. The schema is loaded
# once into the template database "ostrel_template", owned by the role "ostrel"; a test process
# clones its own database from it (tests/support/ServerDatabase.h), so test programs run in
# parallel without seeing each other's rows.
#
# STATE_DIR/serverdb.env then holds the facts a test needs, as NAME='value' lines that a shell can
# source (set -a; . STATE_DIR/serverdb.env; set +a) and tests/support/ServerDbFacts.h reads:
#   SERVERDB_ROOT SERVERDB_BIN SERVERDB_SOCKET SERVERDB_PORT SERVERDB_USER SERVERDB_PASSWORD
#   SERVERDB_BRACED_PASSWORD SERVERDB_TEMPLATE ODBCSYSINI SERVERDB_DRIVER SERVERDB_DB2_DRIVER
# Every value stands in single quotes (a quote inside as '\''): the braced password holds ";".
#
# Logins. The tool writes a SQL Server login as "UID={user};PWD={password}". psqlODBC takes the
# braces off the password (and reads a doubled "}" as one) but keeps them around the user name, so
# the SQL Server form of the user "ostrel" reaches the server as the role "{ostrel}". Both roles
# exist: "ostrel" (the DB2 form, bare values, SERVERDB_PASSWORD) owns the databases; "{ostrel}"
# (SERVERDB_BRACED_PASSWORD, which holds "}", ";" and "{" to prove the quoting) is a member of it.
# ODBCSYSINI holds odbcinst.ini with two driver sections over Debian's psqlODBC library:
# "PostgreSQL Unicode" and "IBM DB2 ODBC DRIVER" (the same library under a second path, so a data
# source can stand for a DB2 one and the tool speaks its DB2 dialect of connection strings to it).
#
# A stale server of an earlier run under the same STATE_DIR is stopped first. A start that fails
# half way stops what it started and exits non-zero; a missing PostgreSQL is such a failure, never
# a reason to skip.
set -euo pipefail

usage() { echo "usage: $0 start|stop STATE_DIR [SCHEMA.sql]" >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
state_dir=$2
schema=${3:-}
# Absolute, as the start leaves the caller's folder.
if [ "$command" = start ]; then mkdir -p "$state_dir"; fi
if [ -d "$state_dir" ]; then state_dir=$(cd "$state_dir" && pwd); fi
env_file=$state_dir/serverdb.env
port=5432

die() { echo "serverdb: $*" >&2; exit 1; }

# NAME='value', quoted for a shell to source.
fact() { printf "%s='%s'\n" "$1" "${2//\'/\'\\\'\'}"; }

# A fact of the state file, read by sourcing it in a subshell.
read_fact() {
  (
    set +eu
    . "$env_file" >/dev/null 2>&1
    eval "printf '%s' \"\${$1:-}\""
  )
}

# Runs a command as the user who owns the cluster.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    if command -v runuser >/dev/null; then
      runuser -u postgres -- "$@" </dev/null
    else
      su postgres -s /bin/sh -c "$(printf '%q ' "$@")" </dev/null
    fi
  else
    "$@" </dev/null
  fi
}

find_pg_bin() {
  local candidate
  # Debian keeps the server programs out of PATH, one folder per major version; take the newest.
  candidate=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  if [ -n "$candidate" ] && [ -x "$candidate/initdb" ]; then echo "$candidate"; return; fi
  if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/initdb" ]; then pg_config --bindir; return; fi
  if command -v initdb >/dev/null; then dirname "$(command -v initdb)"; return; fi
  die "PostgreSQL server programs (initdb, pg_ctl) not found: install the 'postgresql' package (./setup.sh)"
}

find_driver() {
  local lib=""
  if command -v dpkg >/dev/null; then
    lib=$(dpkg -L odbc-postgresql 2>/dev/null | grep '/psqlodbcw\.so$' | head -n 1 || true)
  fi
  if [ -z "$lib" ]; then
    lib=$(ls /usr/lib/*/odbc/psqlodbcw.so /usr/lib/odbc/psqlodbcw.so /usr/lib64/psqlodbcw.so 2>/dev/null | head -n 1 || true)
  fi
  [ -n "$lib" ] && [ -f "$lib" ] || die "the psqlODBC driver (psqlodbcw.so) not found: install 'odbc-postgresql' (./setup.sh)"
  echo "$lib"
}

stop_server() {
  [ -f "$env_file" ] || return 0
  local root
  root=$(read_fact SERVERDB_ROOT)
  if [ -n "$root" ] && [ -d "$root" ]; then
    if [ -f "$root/data/postmaster.pid" ]; then
      local bin
      bin=$(read_fact SERVERDB_BIN)
      as_owner "$bin/pg_ctl" -D "$root/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
      # pg_ctl may be gone or the cluster damaged: make sure no postmaster of ours is left.
      local pid
      pid=$(head -n 1 "$root/data/postmaster.pid" 2>/dev/null || true)
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    case "$root" in
      */ostrel-serverdb.*) rm -rf "$root" ;;
    esac
  fi
  rm -f "$env_file"
}

start_server() {
  [ -n "$schema" ] || usage
  [ -f "$schema" ] || die "schema file $schema not found"
  schema=$(cd "$(dirname "$schema")" && pwd)/$(basename "$schema")
  mkdir -p "$state_dir"
  stop_server

  local bin driver
  bin=$(find_pg_bin)
  driver=$(find_driver)
  [ "$(id -u)" -ne 0 ] || id postgres >/dev/null 2>&1 || die "the 'postgres' system user is missing (install 'postgresql')"

  root=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-serverdb.XXXXXX")
  # From here on a failure (set -e ends the script) stops whatever was started.
  { fact SERVERDB_ROOT "$root"; fact SERVERDB_BIN "$bin"; } >"$env_file"
  started=0
  trap 'if [ "$started" != 1 ]; then
          echo "serverdb: start failed, stopping what was started" >&2
          [ -f "$root/log/server.log" ] && tail -n 20 "$root/log/server.log" >&2
          stop_server
        fi' EXIT
  # The server's owner may not be able to enter the caller's folder.
  cd "$root"

  chmod 0755 "$root"
  mkdir -p "$root/data" "$root/socket" "$root/log" "$root/odbc"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$root/data" "$root/socket" "$root/log"; fi
  chmod 0700 "$root/data"

  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  local braced_password="${password:0:10}};{${password:10}"
  local pwfile=$root/log/pwfile
  (umask 077; printf '%s\n' "$password" >"$pwfile")
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$pwfile"; fi

  as_owner "$bin/initdb" -D "$root/data" -U postgres --pwfile="$pwfile" --auth=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$root/log/initdb.log" 2>&1 \
    || { cat "$root/log/initdb.log" >&2; false; }
  rm -f "$pwfile"

  as_owner "$bin/pg_ctl" -D "$root/data" -l "$root/log/server.log" -w -t 60 \
      -o "-c listen_addresses='' -c unix_socket_directories='$root/socket' -p $port -c fsync=off -c max_connections=200" \
      start >/dev/null

  local psql="$bin/psql"
  [ -x "$psql" ] || psql=$(command -v psql) || die "psql not found (install 'postgresql-client')"
  run_sql() {
    PGPASSWORD=$password "$psql" -X -q -v ON_ERROR_STOP=1 -h "$root/socket" -p "$port" "$@" </dev/null
  }
  run_sql -U postgres -d postgres \
      -c "CREATE ROLE ostrel LOGIN CREATEDB PASSWORD '$password'" \
      -c "CREATE ROLE \"{ostrel}\" LOGIN CREATEDB PASSWORD '$braced_password' IN ROLE ostrel" \
      -c "CREATE DATABASE ostrel_template OWNER ostrel TEMPLATE template0 ENCODING 'UTF8'" >/dev/null
  run_sql -U ostrel -d ostrel_template -f "$schema" >/dev/null
  run_sql -U postgres -d postgres -c "UPDATE pg_database SET datistemplate = true WHERE datname = 'ostrel_template'" >/dev/null

  # Two names for one library: the DB2 stand-in is known by its own path, as a DB2 client library is.
  mkdir -p "$root/odbc/db2"
  ln -s "$driver" "$root/odbc/db2/libdb2o.so"
  cat >"$root/odbc/odbcinst.ini" <<EOF
[PostgreSQL Unicode]
Description=PostgreSQL ODBC driver (Unicode)
Driver=$driver

[IBM DB2 ODBC DRIVER]
Description=DB2 stand-in: the PostgreSQL driver under a DB2 name
Driver=$root/odbc/db2/libdb2o.so
EOF
  : >"$root/odbc/odbc.ini"

  {
    fact SERVERDB_ROOT "$root"
    fact SERVERDB_BIN "$bin"
    fact SERVERDB_SOCKET "$root/socket"
    fact SERVERDB_PORT "$port"
    fact SERVERDB_USER ostrel
    fact SERVERDB_PASSWORD "$password"
    fact SERVERDB_BRACED_PASSWORD "$braced_password"
    fact SERVERDB_TEMPLATE ostrel_template
    fact ODBCSYSINI "$root/odbc"
    fact SERVERDB_DRIVER "$driver"
    fact SERVERDB_DB2_DRIVER "$root/odbc/db2/libdb2o.so"
  } >"$env_file"
  chmod 0600 "$env_file"
  started=1
  echo "serverdb: PostgreSQL running on $root/socket"
}

case "$command" in
  start) start_server ;;
  stop) stop_server; echo "serverdb: stopped" ;;
  *) usage ;;
esac
