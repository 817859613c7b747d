#!/bin/sh
# get_item of one item over keep-alive HTTP/1.1 (wrk, CONNECTIONS connections, default 64) for
# an owner with 4 declared properties beside one with 204, in turn, ROUNDS times (default 3),
# against the real server in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2, pinned to
# SERVER_CPUS (default 2,3; wrk on two other processors). A request reads the owner's schema
# only when its declarations changed, so the two should answer alike.
# Prints one line per owner and round: requests/s, p50, p99.
#
# Usage: bench/schema_reads.sh   (BUILD_DIR, default build-bench: built Release when missing;
# DURATION, default 5s)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-64}"
rounds="${ROUNDS:-3}"
key=0000000000000000000000000000000000000000000000000000000000000002

. "$root/bench/lib.sh"
build_server "$build" Release
start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2
cpus=$(client_cpus)

post() {  # post <owner> <endpoint> <payload JSON>: the answer
  printf '%s' "$3" | envelope | curl -sf -H 'Content-Type: application/json' --data-binary @- \
    "$base/v3/$1/$2"
}
# An owner with <count> declared properties and one Person holding four of them: its id.
seed() {
  i=0
  while [ "$i" -lt "$2" ]; do
    post "$1" create_item "{\"type\":\"ItemPropertySchema\",\"itemType\":\"Person\",\"propertyName\":\"p$i\",\"valueType\":\"Text\"}" >/dev/null
    i=$((i + 1))
  done
  post "$1" create_item '{"type":"Person","p0":"a","p1":"b","p2":"c","p3":"d"}' | jq -r .
}
few=$(seed 00a4 4)
many=$(seed 0cc4 204)

for round in $(seq "$rounds"); do
  for owner in 00a4 0cc4; do
    if [ "$owner" = 00a4 ]; then item=$few; count=4; else item=$many; count=204; fi
    body=$(printf '"%s"' "$item" | envelope)
    QUARN_BENCH_PATHS="/v3/$owner/get_item" QUARN_BENCH_BODY="$body" \
      taskset -c "$cpus" wrk -t2 -c"$connections" -d"$duration" --latency \
      -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
    line=$(grep '^result ' "$work/wrk.txt")
    echo "round $round, $count declared properties: $line"
  done
done
