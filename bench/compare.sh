#!/usr/bin/env bash
# Runs each benchmark of talfm beside its peer on this machine and prints one table of the medians with their
# ratios: logon storms and keyed requests beside redis, ISI inserts and keyed reads beside Berkeley DB and LMDB,
# AAM fragment queries beside PostgreSQL pg_trgm, MD5 beside OpenSSL. The peer servers are started here on free
# loopback ports in a temporary directory and stopped at the end, also when a step fails or the run is interrupted.
# Every step has a time limit; the whole comparison takes a few minutes.
#
#   bench/compare.sh [release build directory] [rounds] [seconds per request run]
#
# The build directory (default build-release) must be a Release build with the peer programs in it: run
# bench/install-peers.sh once, then configure and build the tree.
set -uo pipefail

build=${1:-build-release}
rounds=${2:-3}
seconds=${3:-2}
bin=$build/bench
records=1000000

die() {
  echo "compare: $*" >&2
  exit 1
}

[ -x "$bin/talfm_request_bench" ] || die "no $bin/talfm_request_bench: build the tree first"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
[ "$type" = Release ] || die "$build is a ${type:-unknown} build; the figures mean something only in a Release build"
[[ $rounds =~ ^[1-9][0-9]?$ ]] || die "rounds must be a number from 1 to 99"

work=$(mktemp -d /tmp/talfm-compare-XXXXXX) || die "cannot make a temporary directory"
chmod 711 "$work"  # the database server's user reaches its own directory inside
mkdir -p "$work/out" "$work/err" "$work/isi" "$work/aam" "$work/redis"
redis_pid=""
step_pid=""
pg_data=""
pg_user=""

# Runs a command as the unprivileged user of the database server.
as_pg_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$pg_user" -- "$@"; else "$@"; fi
}

cleanup() {
  if [ -n "$step_pid" ]; then
    kill "$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
  fi
  if [ -n "$redis_pid" ]; then
    kill "$redis_pid" 2>/dev/null
    wait "$redis_pid" 2>/dev/null
  fi
  if [ -n "$pg_data" ]; then
    as_pg_user "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w -t 30 stop >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# 1000 clients need two descriptors each on both sides of every connection.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# A loopback port that nothing listens on now.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# Waits until something listens on the loopback port, at most 20 s.
await_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# step NAME LIMIT COMMAND...: runs one measurement with a time limit; its output goes to out/NAME.
step() {
  local name=$1 limit=$2
  shift 2
  # In the background, so that an interrupt reaches the trap at once; the trap then ends the step.
  timeout -k 10 "$limit" "$@" >"$work/out/$name" 2>"$work/err/$name" &
  step_pid=$!
  wait "$step_pid"
  local status=$?
  step_pid=""
  if [ "$status" -ne 0 ]; then
    echo "compare: $name failed or ran out of time:" >&2
    tail -n 5 "$work/err/$name" >&2
    return 1
  fi
}

redis_port=""
if [ -x "$bin/talfm_redis_peer" ] && command -v redis-server >/dev/null; then
  redis_port=$(free_port) || die "no free port"
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/redis" \
    --maxclients 4000 --daemonize no --logfile "$work/redis/log" &
  redis_pid=$!
  await_port "$redis_port" || die "redis-server did not start: $(tail -n 3 "$work/redis/log")"
else
  echo "compare: no redis-server or talfm_redis_peer; the redis columns stay empty" >&2
fi

pg_conn=""
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -x "$bin/talfm_pg_peer" ] && [ -x "$pg_bin/initdb" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    pg_user=postgres
    id "$pg_user" >/dev/null 2>&1 || pg_user=nobody
  fi
  pg_port=$(free_port) || die "no free port"
  mkdir -p "$work/pg"
  [ -n "$pg_user" ] && chown "$pg_user" "$work/pg"
  as_pg_user "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    >"$work/pg/initdb.log" 2>&1 || die "initdb failed: $(tail -n 3 "$work/pg/initdb.log")"
  pg_data=$work/pg/data
  # No fsync: the project's benchmarks do not sync their files either.
  as_pg_user "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories=$work/pg -c fsync=off \
        -c synchronous_commit=off -c full_page_writes=off" start >/dev/null 2>&1 ||
    die "postgres did not start: $(tail -n 3 "$work/pg/log")"
  pg_conn="host=127.0.0.1 port=$pg_port dbname=postgres user=postgres"
else
  echo "compare: no PostgreSQL server or talfm_pg_peer; the pg_trgm columns stay empty" >&2
fi

# Index file size of one insert order in an ISI benchmark output: the peers' caches get the same size.
isi_bytes() { awk -v order="$2" '$1 == order && $2 == "insert" { print $(NF - 1) }' "$1"; }

start=$(date +%s)
for r in $(seq "$rounds"); do
  echo "compare: round $r of $rounds" >&2
  step "req.$r" 300 "$bin/talfm_request_bench" "$seconds"
  [ -n "$redis_port" ] && step "redis.$r" 120 "$bin/talfm_redis_peer" "$redis_port" "$seconds" "$redis_pid"
  step "isi.$r" 300 "$bin/talfm_isi_bench" "$work/isi" "$records"
  if [ -x "$bin/talfm_btree_peer" ]; then
    for engine in bdb lmdb; do
      for order in ascending random; do
        step "$engine.$order.$r" 180 "$bin/talfm_btree_peer" "$engine" "$order" "$work/isi" "$records" \
          "$(isi_bytes "$work/out/isi.$r" "$order")"
      done
    done
  fi
  [ -x "$bin/talfm_aam_query_bench" ] && step "aam.$r" 300 "$bin/talfm_aam_query_bench" 100000 200 "$work/aam"
  [ -n "$pg_conn" ] && step "pg.$r" 300 "$bin/talfm_pg_peer" "$pg_conn" "$work/aam" 5
  [ -x "$bin/talfm_md5_bench" ] && step "md5.$r" 120 "$bin/talfm_md5_bench"
done
elapsed=$(($(date +%s) - start))

# median PATTERN AWK-PROGRAM: the median over the rounds of the figure that the program prints from each output.
median() {
  local f
  for f in "$work"/out/$1; do
    [ -s "$f" ] && awk "$2" "$f" | head -n 1
  done | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# An awk action printing the field just before the first field that is the given word, e.g. the number before
# "queries/s,".
before() { echo "{ for (i = 2; i <= NF; ++i) if (\$i == \"$1\") { print \$(i - 1); exit } }"; }

printf '\ntalfm beside its peers: medians of %s rounds, %s cores, %s s\n\n' "$rounds" "$(nproc)" "$elapsed"
printf '%-46s %12s  %-30s %12s %8s %7s\n' workload talfm peer "peer figure" ratio goal
# row LABEL TALFM PEER-NAME PEER HOW GOAL: HOW is "rate" (ratio talfm / peer) or "time" (ratio peer / talfm), so a
# ratio above 1 is always talfm ahead.
row() {
  local ratio=-
  if [ -n "$2" ] && [ -n "$4" ]; then
    ratio=$(awk -v a="$2" -v b="$4" -v how="$5" \
      'BEGIN { if (how == "rate") r = b > 0 ? a / b : 0; else r = a > 0 ? b / a : 0; printf "%.3f", r }')
  fi
  printf '%-46s %12s  %-30s %12s %8s %7s\n' "$1" "${2:--}" "$3" "${4:--}" "$ratio" "${6:-}"
}

# pick FILES WORD COLUMN VALUE FIELD: the median of the FIELD-th figure of the lines that start with WORD and have
# VALUE (a client count) in the COLUMN-th field.
pick() { median "$1" "\$1 == \"$2\" && \$$3 == $4 { print \$$5 }"; }

for n in 64 256 1000; do
  goal=""
  [ "$n" = 1000 ] && goal=">=0.5"
  row "logon storm $n clients, wall s" "$(pick 'req.*' logon 4 "$n" 5)" \
    "redis connect + PING" "$(pick 'redis.*' connect 4 "$n" 5)" time "$goal"
done
row "memory per connection at 1000 clients, KB" "$(pick 'req.*' logon 4 1000 6)" \
  "redis connect + PING" "$(pick 'redis.*' connect 4 1000 6)" time
for n in 1 8 64; do
  goal=""
  [ "$n" = 64 ] && goal=">=1"
  row "ISI keyed 80/20, one shared pair, c$n, req/s" "$(pick 'req.*' isi 3 "$n" 4)" \
    "redis GET/SET 80/20 c$n" "$(pick 'redis.*' get/set 3 "$n" 4)" rate "$goal"
done
row "ISI keyed c64 against its own c1" "$(pick 'req.*' isi 3 64 4)" \
  "talfm ISI keyed c1" "$(pick 'req.*' isi 3 1 4)" rate ">=4"
row "TXT reads + appends, one shared file, c64" "$(pick 'req.*' shared 3 64 4)" \
  "redis GET/SET 80/20 c64" "$(pick 'redis.*' get/set 3 64 4)" rate ">=1"
row "ISI keyed c64, p99 latency, us" "$(pick 'req.*' isi 3 64 6)" \
  "redis GET/SET 80/20 c64" "$(pick 'redis.*' get/set 3 64 6)" time
row "TXT reads + appends c64, p99 latency, us" "$(pick 'req.*' shared 3 64 6)" \
  "redis GET/SET 80/20 c64" "$(pick 'redis.*' get/set 3 64 6)" time
for measure in insert keyed; do
  for order in ascending random; do
    for engine in bdb lmdb; do
      name="Berkeley DB, cache = ISI file"
      goal=""
      if [ "$measure" = insert ]; then
        label="ISI inserts, 1M $order keys, /s" unit=inserts/s
        [ "$engine" = bdb ] && [ "$order" = ascending ] && goal=">=0.5"
        [ "$engine" = lmdb ] && name="LMDB, 1000 per transaction"
      else
        label="ISI keyed reads, 1M keys ($order load), /s" unit=reads/s
        [ "$engine" = bdb ] && goal=">=1"
        [ "$engine" = lmdb ] && name="LMDB"
      fi
      program="\$1 == \"$order\" && \$2 == \"$measure\" $(before $unit)"
      row "$label" "$(median "isi.*" "$program")" "$name" "$(median "$engine.$order.*" "$program")" rate "$goal"
    done
  done
done
for kind in F L R X; do
  case $kind in
    F) label="AAM fragment (%x%) queries, 100k records" goal=">=0.25" ;;
    L) label="AAM left (x%) queries, 100k records" goal="" ;;
    R) label="AAM right (%x) queries, 100k records" goal="" ;;
    X) label="AAM exact (= x) queries, 100k records" goal="" ;;
  esac
  row "$label, /s" "$(median 'aam.*' "\$2 == \"$kind\" $(before 'queries/s,')")" "pg_trgm GIN" \
    "$(median 'pg.*' "\$2 == \"$kind\" $(before 'queries/s,')")" rate "$goal"
done
row "AAM writes in process, /s" "$(median 'aam.*' '$2 == "build:" { sub(/\(/, "", $8); print $8 }')" \
  "pg COPY, 3 trigram indexes" "$(median 'pg.*' '$2 == "copy:" { sub(/\(/, "", $8); print $8 }')" rate
row "MD5 at 1 KB, MB/s" "$(median 'md5.*' '$1 == 1024 { print $2 }')" "OpenSSL" \
  "$(median 'md5.*' '$1 == 1024 { print $4 }')" rate ">=0.9"

# What the figures do not show: failed requests, and queries whose rows differ between the AAM and pg_trgm.
failures=$(cat "$work"/out/req.* "$work"/out/redis.* 2>/dev/null |
  awk '$1 == "logon" || $1 == "connect" { s += $NF; next } $NF ~ /^[0-9]+$/ && NF >= 6 { s += $NF } END { print s + 0 }')
differ=$(cat "$work"/out/pg.* 2>/dev/null | awk '$1 == "pg" && $3 == "queries:" { s += $(NF - 11) } END { print s + 0 }')
printf '\nfailed requests or connections in all runs: %s; queries where pg_trgm found another number of rows: %s\n' \
  "$failures" "$differ"
