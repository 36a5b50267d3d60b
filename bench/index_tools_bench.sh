#!/usr/bin/env bash
# talindex and talaamdx building an index over 1,000,000 records, beside GNU sort ordering the same file by the
# same key columns (1-10). Prints the wall time of each; not part of the tests.
#   bench/index_tools_bench.sh [directory holding talindex and talaamdx] [records]
# Build the programs without sanitizers for figures that mean something, e.g.
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel --target talindex talaamdx
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:-$here/build-rel/tools}" && pwd)"
records="${2:-1000000}"
for tool in talindex talaamdx; do
  [ -x "$bin/$tool" ] || { echo "no $bin/$tool" >&2; exit 1; }
done
work="$(mktemp -d /tmp/index-tools-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# 64-byte records: a 10-character key in pseudo-random order, then a payload.
awk -v n="$records" 'BEGIN { srand(7); for (i = 0; i < n; i++) printf "k%09d %052d\n", int(rand() * 1e9), i }' > data.TXT
echo "records: $records ($(stat -c %s data.TXT) bytes)"

TIMEFORMAT='%R s'
run() {
  local label="$1"
  shift
  printf '%-28s' "$label"
  local status=0
  { time "$@" > "$work/out.log" 2>&1 || status=$?; } 2>&1
  if [ "$status" != 0 ]; then
    echo "  failed with status $status:" && tail -5 "$work/out.log"
  fi
}
run "talindex data -1-10" "$bin/talindex" data,data -x1-10
run "talindex data -r" "$bin/talindex" data.ISI -r
run "talaamdx data -1-10" "$bin/talaamdx" data -n1-10
run "talaamdx data -r" "$bin/talaamdx" data.AAM -r
run "sort -s -k1.1,1.10" env LC_ALL=C sort -s -k1.1,1.10 -o sorted.txt data.TXT
ls -l data.ISI data.AAM sorted.txt | awk '{ printf "%-12s %12d bytes\n", $9, $5 }'
