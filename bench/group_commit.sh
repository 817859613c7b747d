#!/bin/sh
# Writes to one owner: create_item of a Person with a declared property, over keep-alive HTTP/1.1
# (wrk, -t2, each of CONNECTIONS in turn, default "16 64", DURATION per step, default 5s, after a
# 2 s warm-up), against the real server in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2,
# pinned to SERVER_CPUS (default 0,1), wrk on two other processors. The answers not 200 are
# counted; each answer is durable when it comes (the write-ahead log synced at every commit).
# The servers' directories are made under $TMPDIR (default: bench-tmp in the build directory).
# With BEFORE_BUILD_DIR set, that build's server runs the same steps right before this one's, in
# each of ROUNDS rounds (default 3).
# Prints one line per round, build and connection count: requests/s, p50, p99, answers not 200,
# the server's CPU per request (from /proc/<pid>/stat) and the writes per commit (the answers
# against the count of quarn_commit_duration_seconds at GET /metrics).
#
# Usage: bench/group_commit.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-0,1}"
duration="${DURATION:-5s}"
connection_counts="${CONNECTIONS:-16 64}"
rounds="${ROUNDS:-3}"
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000c3

. "$root/bench/lib.sh"
build_server "$build" Release
# On the disk of the build rather than in the system's temporary directory, which on the
# development machines syncs several times slower.
mkdir -p "$build/bench-tmp"
export TMPDIR="${TMPDIR:-$build/bench-tmp}"
cpus=$(client_cpus)
ticks=$(getconf CLK_TCK)

commits() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" |
    awk '/^quarn_commit_duration_seconds_count/ {print $2}'
}

measure() {  # measure <label> <build dir> <round>
  metrics_port=$(free_port)
  QUARN_ARGS="--metrics-address 127.0.0.1:$metrics_port" \
    start_server "$2" "$(free_port)" QUARN_WORKER_THREADS=2
  must_post create_item '{"type": "ItemPropertySchema", "itemType": "Person", "propertyName": "name", "valueType": "Text"}'
  body=$(printf '%s' '{"type": "Person", "name": "Ada"}' | envelope)
  for connections in $connection_counts; do
    QUARN_BENCH_PATHS="/v3/$owner/create_item" QUARN_BENCH_BODY="$body" \
      taskset -c "$cpus" wrk -t2 -c"$connections" -d2s -s "$root/bench/items_http.lua" "$base" \
      >/dev/null
    ticks_before=$(cpu_ticks)
    commits_before=$(commits)
    QUARN_BENCH_PATHS="/v3/$owner/create_item" QUARN_BENCH_BODY="$body" \
      taskset -c "$cpus" wrk -t2 -c"$connections" -d"$duration" --timeout 10s --latency \
      -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
    ticks_after=$(cpu_ticks)
    commits_after=$(commits)
    line=$(grep '^result ' "$work/wrk.txt")
    requests=$(printf '%s\n' "$line" | sed -n 's/.* requests=\([0-9]*\).*/\1/p')
    rps=$(printf '%s\n' "$line" | sed -n 's/.* rps=\([0-9.]*\).*/\1/p')
    p50=$(printf '%s\n' "$line" | sed -n 's/.* p50_ms=\([0-9.]*\).*/\1/p')
    p99=$(printf '%s\n' "$line" | sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p')
    bad=$(printf '%s\n' "$line" | sed -n 's/.* non200=\([0-9]*\).*/\1/p')
    awk -v label="$1" -v round="$3" -v c="$connections" -v rps="$rps" -v p50="$p50" \
      -v p99="$p99" -v bad="$bad" -v n="$requests" -v cpu="$((ticks_after - ticks_before))" \
      -v hz="$ticks" -v commits="$((commits_after - commits_before))" 'BEGIN {
        printf "| %s | %s | %s | %.0f | %s ms | %s ms | %s | %.3f ms | %.1f |\n", round, label, c,
          rps, p50, p99, bad, cpu * 1000 / hz / n, n / (commits > 0 ? commits : 1)
      }'
  done
  stop_server
}

echo "quarn $("$build/quarn" -V | head -n 1), server on processors $SERVER_CPUS, wrk on $cpus, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| round | build | connections | requests/s | p50 | p99 | not 200 | server CPU per request | writes per commit |"
echo "|---|---|---|---|---|---|---|---|---|"
[ -z "${BEFORE_BUILD_DIR:-}" ] || build_server "$BEFORE_BUILD_DIR" Release
for round in $(seq "$rounds"); do
  [ -z "${BEFORE_BUILD_DIR:-}" ] || measure before "$BEFORE_BUILD_DIR" "$round"
  measure now "$build" "$round"
done
