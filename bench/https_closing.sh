#!/bin/sh
# HTTP/2 over TLS load that ends with the load tool closing its connections while streams are
# in flight, repeated ROUNDS times (default 50) against one server in the default HTTPS mode
# (self-signed RSA certificate), QUARN_WORKER_THREADS=2, pinned to two processors (SERVER_CPUS,
# default 2,3; the load tool runs on the others). Each round is h2load with 64 connections, 1 or
# 10 streams each (alternating), get_item, search or create_item (in turn), for DURATION seconds
# (default 5). A server that dies is reported with its exit status and started again; the
# script fails when any round lost the server.
#
# Usage: bench/https_closing.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
rounds="${ROUNDS:-50}"
duration="${DURATION:-5}"
export SERVER_TLS=1 SERVER_CPUS="${SERVER_CPUS:-2,3}"
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000c1

. "$root/bench/lib.sh"
build_server "$build" Release
for tool in h2load jq taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
load_cpus=$(client_cpus)

prepare() {
  printf '{"type": "Person"}' | envelope >"$work/create.json"
  id=$(curl -ks -H 'Content-Type: application/json' --data-binary @"$work/create.json" \
    "$base/v3/$owner/create_item" | jq -r .)
  printf '"%s"' "$id" | envelope >"$work/get.json"
  printf '{"type": "Person", "_limit": 100}' | envelope >"$work/search.json"
}

port=$(free_port)
start_server "$build" "$port" QUARN_WORKER_THREADS=2
prepare
deaths=0
round=1
while [ "$round" -le "$rounds" ]; do
  case $((round % 3)) in
    0) endpoint=get_item body=get.json ;;
    1) endpoint=search body=search.json ;;
    2) endpoint=create_item body=create.json ;;
  esac
  streams=$((round % 2 == 0 ? 10 : 1))
  taskset -c "$load_cpus" h2load -D "$duration" -c 64 -m "$streams" -t 2 -d "$work/$body" \
    -H 'content-type: application/json' "$base/v3/$owner/$endpoint" >"$work/h2load.txt" 2>&1 ||
    true
  done_requests=$(awk '/^requests:/ {print $8}' "$work/h2load.txt")
  if kill -0 "$server_pid" 2>/dev/null; then
    status=alive
  else
    wait "$server_pid" && code=0 || code=$?
    status="died (exit status $code)"
    deaths=$((deaths + 1))
    tail -n 5 "$work/server.log" >&2
    stop_server
    start_server "$build" "$port" QUARN_WORKER_THREADS=2
    prepare
  fi
  echo "round $round: $endpoint, $streams streams, $done_requests requests done, server $status"
  round=$((round + 1))
done
echo "$rounds rounds, the server died in $deaths"
[ "$deaths" -eq 0 ]
