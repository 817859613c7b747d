#!/bin/sh
# A search answering 100 items of one type with four properties each (two texts, an integer and
# a real), over keep-alive HTTP/1.1 against the real server in plain-HTTP mode on loopback, for
# two builds in turn, ROUNDS times (default 3): the one under test (BUILD_DIR) and the one it is
# compared with (BASELINE_DIR, a build directory of another tree's quarn; none: this build
# alone). Each round starts each build's server afresh on an owner of ITEMS items (default
# 1,000), seeded by one bulk request, pinned to SERVER_CPUS (default 11,12), with
# QUARN_WORKER_THREADS=2; wrk (one thread, CONNECTIONS connections, default 16) on CLIENT_CPUS
# (default 13).
# Prints one line per build and round: requests/s, p50, p90, p99 and the server's CPU time per
# request.
#
# Usage: bench/search_pages.sh   (BUILD_DIR, default build-bench: built Release when missing;
# BASELINE_DIR, used as it is; DURATION, default 10s). PERF_DATA=<file> samples this build's
# server during its last round with `perf record --call-graph dwarf` into that file.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
baseline="${BASELINE_DIR:-}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
rounds="${ROUNDS:-3}"
items="${ITEMS:-1000}"
client="${CLIENT_CPUS:-13}"
owner=00000000000000000000000000000000000000000000000000000000000000d7
key=0000000000000000000000000000000000000000000000000000000000000004
export SERVER_CPUS="${SERVER_CPUS:-11,12}"

. "$root/bench/lib.sh"
build_server "$build" Release
[ -z "$baseline" ] || [ -x "$baseline/quarn" ] || { echo "no $baseline/quarn" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

cpu_ms() {
  awk -v tck="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / tck}' "/proc/$server_pid/stat"
}

# run <label> <build dir>: one server of that build, seeded, and one wrk run of the search.
run() {
  start_server "$2" "$(free_port)" QUARN_WORKER_THREADS=2
  for declaration in email:Text city:Text age:Integer score:Real; do
    must_post create_item "{\"type\":\"ItemPropertySchema\",\"itemType\":\"Contact\",\"propertyName\":\"${declaration%:*}\",\"valueType\":\"${declaration#*:}\"}"
  done
  must_post bulk "$(jq -cn --argjson n "$items" '{createItems: [range($n) | {type: "Contact",
    email: "user\(.)@example.org", city: "City \(. % 50)", age: (18 + . % 70),
    score: (. * 0.37)}]}')"
  search=$(printf '{"type": "Contact", "_limit": 100}' | envelope)
  must_post search '{"type": "Contact", "_limit": 100}'
  [ "$(jq length "$work/answer")" = 100 ] || { echo "not 100 items" >&2; exit 1; }
  before=$(cpu_ms)
  perf_pid=
  if [ -n "${PERF_DATA:-}" ] && [ "$2" = "$build" ] && [ "$round" = "$rounds" ]; then
    perf record -q --call-graph dwarf,16384 -o "$PERF_DATA" -p "$server_pid" 2>/dev/null &
    perf_pid=$!
  fi
  QUARN_BENCH_PATH="/v3/$owner/search" QUARN_BENCH_BODY="$search" \
    taskset -c "$client" wrk -t1 -c"$connections" -d"$duration" --latency \
    -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  after=$(cpu_ms)
  [ -z "$perf_pid" ] || { kill -INT "$perf_pid"; wait "$perf_pid" || true; }
  line=$(grep '^result ' "$work/wrk.txt")
  requests=$(printf '%s\n' "$line" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  cpu=$(awk -v a="$before" -v b="$after" -v n="$requests" \
    'BEGIN {printf "%.3f", (b - a) / (n > 0 ? n : 1)}')
  echo "round $round, $1: ${line#result } server_cpu_ms_per_request=$cpu"
  stop_server
  server_pid=
  work=
}

echo "search answering 100 items, server on processors $SERVER_CPUS, wrk -t1 -c$connections -d$duration on $client, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  [ -z "$baseline" ] || run baseline "$baseline"
  run "this build" "$build"
done
