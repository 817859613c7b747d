#!/bin/sh
# The warm get_item rate of two builds side by side: get_item of one Person over keep-alive
# HTTP/1.1 (wrk, -t1, CONNECTIONS connections, default 16, DURATION per run, default 10s, after a
# 2 s warm-up), against the real server in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2,
# pinned to SERVER_CPUS (default 0,1), wrk pinned to CLIENT_CPUS (default one other processor).
# With BEFORE_BUILD_DIR set (it may be BUILD_DIR itself), that build's server runs the same steps
# right before this one's, in each of ROUNDS rounds (default 5), so that both see the same state
# of a shared machine; BEFORE_ENV (VAR=value ...) is the before server's environment besides.
# Prints one line per round and build: requests/s, p50, p99, answers not 200 and the server's CPU
# per request (from /proc/<pid>/stat); then each build's median requests/s with its range, and
# that of the ratio now/before taken round by round.
#
# Usage: bench/get_item_rounds.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-0,1}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
rounds="${ROUNDS:-5}"
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000bf

. "$root/bench/lib.sh"
build_server "$build" Release
cpus="${CLIENT_CPUS:-$(client_cpus 1)}"
ticks=$(getconf CLK_TCK)
results=$(mktemp)
trap 'stop_server; rm -f "$results"' EXIT


measure() {  # measure <label> <build dir> <round> [VAR=value ...]
  label=$1 build_dir=$2 round=$3
  shift 3
  start_server "$build_dir" "$(free_port)" QUARN_WORKER_THREADS=2 "$@"
  for property in name:Text age:Integer; do
    must_post create_item "$(jq -cn --arg p "${property%%:*}" --arg t "${property#*:}" \
      '{type: "ItemPropertySchema", itemType: "Person", propertyName: $p, valueType: $t}')"
  done
  must_post create_item '{"type": "Person", "id": "bench-person-1", "name": "Ada", "age": 36}'
  body=$(printf '%s' '"bench-person-1"' | envelope)
  QUARN_BENCH_PATHS="/v3/$owner/get_item" QUARN_BENCH_BODY="$body" \
    taskset -c "$cpus" wrk -t1 -c"$connections" -d2s -s "$root/bench/items_http.lua" "$base" \
    >/dev/null
  ticks_before=$(cpu_ticks)
  QUARN_BENCH_PATHS="/v3/$owner/get_item" QUARN_BENCH_BODY="$body" \
    taskset -c "$cpus" wrk -t1 -c"$connections" -d"$duration" --timeout 10s --latency \
    -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  ticks_after=$(cpu_ticks)
  line=$(grep '^result ' "$work/wrk.txt")
  requests=$(printf '%s\n' "$line" | sed -n 's/.* requests=\([0-9]*\).*/\1/p')
  rps=$(printf '%s\n' "$line" | sed -n 's/.* rps=\([0-9.]*\).*/\1/p')
  p50=$(printf '%s\n' "$line" | sed -n 's/.* p50_ms=\([0-9.]*\).*/\1/p')
  p99=$(printf '%s\n' "$line" | sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p')
  bad=$(printf '%s\n' "$line" | sed -n 's/.* non200=\([0-9]*\).*/\1/p')
  echo "$label $rps" >>"$results"
  awk -v label="$label" -v round="$round" -v rps="$rps" -v p50="$p50" -v p99="$p99" -v bad="$bad" \
    -v n="$requests" -v cpu="$((ticks_after - ticks_before))" -v hz="$ticks" 'BEGIN {
      printf "| %s | %s | %.0f | %s ms | %s ms | %s | %.1f us |\n", round, label, rps, p50, p99,
        bad, cpu * 1e6 / hz / n
    }'
  stop_server
}

echo "quarn $("$build/quarn" -V | head -n 1), server on processors $SERVER_CPUS, wrk on $cpus, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| round | build | requests/s | p50 | p99 | not 200 | server CPU per request |"
echo "|---|---|---|---|---|---|---|"
[ -z "${BEFORE_BUILD_DIR:-}" ] || build_server "$BEFORE_BUILD_DIR" Release
for round in $(seq "$rounds"); do
  # shellcheck disable=SC2086
  [ -z "${BEFORE_BUILD_DIR:-}" ] || measure before "$BEFORE_BUILD_DIR" "$round" ${BEFORE_ENV:-}
  measure now "$build" "$round"
done
# Each build's median and range of requests/s over the rounds, and the median and range of the
# ratio now/before taken round by round (each pair ran side by side).
median() {  # median <printf format of one figure>: of the figures on standard input, with the range
  sort -n | awk -v f="$1" '{ r[++n] = $1 }
    END { printf f " (" f "-" f ")", n % 2 ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2, r[1], r[n] }'
}
for label in before now; do
  grep -q "^$label " "$results" || continue
  echo "$label: median requests/s $(awk -v l="$label" '$1 == l { print $2 }' "$results" | median %.0f)"
done
if [ -n "${BEFORE_BUILD_DIR:-}" ]; then
  echo "now/before, round by round: median $(awk '$1 == "before" { b = $2 } $1 == "now" { print $2 / b }' "$results" | median %.3f)"
fi
