#!/usr/bin/env bash
# Installs the Debian packages of the peers that bench/compare.sh runs beside the project's benchmarks: redis, the
# Berkeley DB and LMDB headers and libraries, PostgreSQL with its contrib modules (pg_trgm) and client library, and
# the OpenSSL headers for the MD5 comparison. Only the comparison needs them; building and testing talfm never does.
# Installs only what is missing, so it can run again; waits for the package lock when another install holds it.
set -euo pipefail

packages=(redis-server libdb-dev liblmdb-dev postgresql postgresql-contrib libpq-dev libssl-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt=($sudo apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" || {
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
}
