#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the tool need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl libcurl4-openssl-dev libxerces-c-dev libicu-dev
  libsqlite3-dev sqlite3 zlib1g-dev libdeflate-dev
  libboost1.81-all-dev librapidxml-dev
  unixodbc-dev odbc-postgresql postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography ca-certificates
  libkrb5-dev gss-ntlmssp
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
install_missing() {
  $SUDO apt-get update -qq &&
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
# OSTREL_SETUP_QUIET=1 (run.sh): one line instead of apt's output, which is shown only on failure.
if [ "${OSTREL_SETUP_QUIET:-}" = 1 ]; then
  echo "Installing ${#missing[@]} missing Debian packages..." >&2
  log="$(mktemp)"
  if ! install_missing >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "setup.sh: installing ${missing[*]} failed (apt's output is above)." >&2
    exit 1
  fi
  rm -f "$log"
else
  install_missing
fi
