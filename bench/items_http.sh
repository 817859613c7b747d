#!/bin/sh
# Item endpoints against the real server in plain-HTTP mode, over loopback, with keep-alive
# HTTP/1.1 load from wrk (2 threads, 16 connections, --latency):
#   1. GET /version, the transport without any database work, as the ceiling;
#   2. create_item of a Person with two declared properties (a new item per request);
#   3. get_item of one Person, with 16 connections and then with one (no queueing);
#   4. search answering 1,000 items (seeded first, by one bulk request or, where bulk is not
#      served, by create_item requests from several clients).
# Each step prints wrk's figures (requests/s, p50, p90, p99) and the server's CPU time per
# request, read from /proc before and after the step. The server runs with
# QUARN_WORKER_THREADS=2 (THREADS) in a temporary directory, on a free port.
#
# Usage: bench/items_http.sh   (BUILD_DIR, default build: the quarn target is built there,
# RelWithDebInfo, when missing; DURATION, default 10s; CONNECTIONS, default 16; THREADS, default
# 2; PORT, default a free one). PERF=<step> (create_item, get_item or search) samples the server
# during that step with `perf record --call-graph dwarf` into $PERF_DATA (default
# ./perf-<step>.data); read it with `perf report --no-children -i <file>`.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
threads="${THREADS:-2}"
search_items=1000
wrk_threads=2
wrk_connections=$connections
owner=00000000000000000000000000000000000000000000000000000000000000bf
key=0000000000000000000000000000000000000000000000000000000000000002

. "$root/bench/lib.sh"
build_server "$build" RelWithDebInfo
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

start_server "$build" "${PORT:-$(free_port)}" QUARN_WORKER_THREADS="$threads"

# post <endpoint> <payload JSON>: prints the HTTP status, keeps the body in $work/answer.
post() {
  printf '%s' "$2" | envelope >"$work/body.json"
  curl -s -o "$work/answer" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "@$work/body.json" "$base/v3/$owner/$1"
}

# The server's user + system CPU time in milliseconds.
cpu_ms() {
  awk -v tck="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / tck}' "/proc/$server_pid/stat"
}

# Waits until the server's CPU time stands still for half a second: wrk stops with requests in
# flight, and the server still answers them (at hundreds of ms each) into the next step.
settle() {
  i=0
  last=$(cpu_ms)
  while [ "$i" -lt 240 ]; do
    sleep 0.5
    now=$(cpu_ms)
    [ "$(awk -v a="$last" -v b="$now" 'BEGIN {print (b - a < 5) ? "idle" : "busy"}')" = idle ] && return
    last=$now
    i=$((i + 1))
  done
}

# load <step> <path> [payload JSON]: one wrk run; without a payload a GET.
load() {
  step=$1
  path=$2
  settle
  before=$(cpu_ms)
  if [ "${PERF:-}" = "$step" ]; then
    perf record -F 499 --call-graph dwarf,16384 -o "${PERF_DATA:-perf-$step.data}" -p "$server_pid" 2>"$work/perf.log" &
    perf_pid=$!
  fi
  if [ $# -ge 3 ]; then
    body=$(printf '%s' "$3" | envelope)
    QUARN_BENCH_PATH="$path" QUARN_BENCH_BODY="$body" \
      wrk -t"$wrk_threads" -c"$wrk_connections" -d"$duration" --timeout 30s \
      --latency -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  else
    wrk -t2 -c"$connections" -d"$duration" --timeout 30s --latency "$base$path" >"$work/wrk.txt"
  fi
  if [ "${PERF:-}" = "$step" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" || true
  fi
  # Read at once: the requests still in flight have barely started, queued behind the workers.
  after=$(cpu_ms)
  if grep -q '^result ' "$work/wrk.txt"; then
    line=$(grep '^result ' "$work/wrk.txt")
  else
    # A plain wrk run: take its own summary.
    line=$(awk '/Requests\/sec/ {r = $2} / 50%/ {p50 = $2} / 90%/ {p90 = $2} / 99%/ {p99 = $2}
                /requests in/ {n = $1} END {printf "result requests=%s rps=%s p50=%s p90=%s p99=%s", n, r, p50, p90, p99}' \
      "$work/wrk.txt")
  fi
  requests=$(printf '%s\n' "$line" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  cpu=$(awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN {printf "%.2f", (b - a) / (n > 0 ? n : 1)}')
  echo "$step: ${line#result } server_cpu_ms_per_request=$cpu"
}

echo "quarn $("$build/quarn" -V 2>/dev/null | head -n 1), $threads worker threads, wrk -t2 -c$connections -d$duration, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"

# The schema first: name (Text) and age (Integer) for Person.
for property in name:Text age:Integer; do
  must_post create_item "$(jq -cn --arg p "${property%%:*}" --arg t "${property#*:}" \
    '{type: "ItemPropertySchema", itemType: "Person", propertyName: $p, valueType: $t}')"
done
must_post create_item '{"type": "Person", "id": "bench-person-1", "name": "Ada", "age": 36}'

load version /version
load create_item "/v3/$owner/create_item" '{"type": "Person", "name": "Ada", "age": 36}'
load get_item "/v3/$owner/get_item" '"bench-person-1"'
# One connection: the latency of a request that does not wait behind others.
wrk_threads=1 wrk_connections=1
load get_item_1_connection "/v3/$owner/get_item" '"bench-person-1"'
wrk_threads=2 wrk_connections=$connections

# 1,000 items of a type of their own, so that the search answers exactly these.
seed_start=$(date +%s)
jq -cn --argjson n "$search_items" \
  '{createItems: [range($n) | {type: "BenchSearch", name: ("Person " + tostring), age: (. % 90)}]}' \
  >"$work/seed.json"
if [ "$(post bulk "$(cat "$work/seed.json")")" != 200 ]; then
  jq -c '.createItems[]' "$work/seed.json" | while read -r item; do
    printf '%s\n' "$item" | envelope
  done >"$work/seed-bodies.txt"
  # xargs runs 8 clients at a time; each creates one item per line it is given.
  split -n "l/8" "$work/seed-bodies.txt" "$work/seed-part-"
  ls "$work"/seed-part-* | xargs -P 8 -I{} sh -c '
    while read -r body; do
      printf "%s" "$body" | curl -fs -o /dev/null -H "Content-Type: application/json" \
        --data-binary @- "$0" || exit 1
    done < "{}"' "$base/v3/$owner/create_item"
fi
search_payload='{"type": "BenchSearch"}'
must_post search "$search_payload"
count=$(jq length "$work/answer")
[ "$count" = "$search_items" ] || { echo "search answered $count items" >&2; exit 1; }
echo "seeded $search_items items in $(($(date +%s) - seed_start)) s; search answer: $(wc -c <"$work/answer") bytes"
load search "/v3/$owner/search" "$search_payload"
