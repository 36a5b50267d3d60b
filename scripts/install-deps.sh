#!/usr/bin/env bash
# Installs the Debian packages that building and testing talfm need, when they are missing. Silent when every one
# is present.
#
# The SQL pass-through's driver library builds on unixODBC (unixodbc-dev); its tests reach SQLite through
# libsqliteodbc and a PostgreSQL server of their own through odbc-postgresql and postgresql. The replication
# network tests make namespaces, links and packet filters with iproute2 and nftables.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libgtest-dev libgmock-dev liblzo2-dev
          unixodbc-dev libsqliteodbc odbc-postgresql postgresql iproute2 nftables)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
