#!/bin/sh
# get_item over keep-alive HTTP/1.1 (wrk, 16 connections) spread over OWNERS owners (default
# 200) with --db-max-open 8, beside the same on one owner, against the real server in
# plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2, pinned to SERVER_CPUS (default 2,3; wrk on
# two other processors); with page keys held beyond the connections (the default --db-key-cache)
# and without (--db-key-cache 0, where a closed last connection takes its page key with it).
# Prints one line per step: requests/s, p50, p99.
#
# Usage: bench/many_owners.sh   (BUILD_DIR, default build-bench: built Release when missing;
# DURATION, default 5s)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"
duration="${DURATION:-5s}"
owners="${OWNERS:-200}"
key=0000000000000000000000000000000000000000000000000000000000000002
body="{\"auth\":{\"type\":\"ClientAuth\",\"databaseKey\":\"$key\"},\"payload\":\"none\"}"

. "$root/bench/lib.sh"
build_server "$build" Release
cpus=$(client_cpus)
paths=$(seq "$owners" | while read -r n; do printf '/v3/%04x/get_item ' "$n"; done)

step() {  # step <name> <paths...>
  name=$1
  shift
  QUARN_BENCH_PATHS="$*" QUARN_BENCH_BODY="$body" taskset -c "$cpus" wrk -t2 -c16 \
    -d"$duration" --latency -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  echo "$name: $(grep '^result ' "$work/wrk.txt" | sed 's/^result //')"
}

for cache in 4096 0; do
  QUARN_ARGS="--db-max-open 8 --db-key-cache $cache" start_server "$build" "$(free_port)" \
    QUARN_WORKER_THREADS=2
  # Every owner's database made (keyed by its passphrase, a derivation each), then read once
  # more: that derives the page key of the file as it stands, the one worth holding.
  for pass in made keyed; do
    for path in $paths; do echo "$path"; done |
      xargs -P 8 -I{} curl -sf -o /dev/null -H 'Content-Type: application/json' -d "$body" \
        "$base{}"
  done
  step "--db-key-cache $cache, one owner" /v3/0001/get_item
  step "--db-key-cache $cache, $owners owners" $paths
  stop_server
done
