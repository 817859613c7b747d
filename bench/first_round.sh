#!/bin/sh
# The first load on a fresh server, request by request: one owner with one Person, then 64
# keep-alive HTTP/1.1 connections (h2load --h1, which logs every request's start and duration)
# reading it with get_item for DURATION seconds (default 2). Against the real server in
# plain-HTTP mode on loopback, default threads, pinned to SERVER_CPUS (default 0,1), the load on
# LOAD_CPUS (default 2,3). Two cases:
#   new       the owner made by this server just before the load (its first request made the
#             file);
#   restart   the owner made by a server before, and this one started on its files.
# Prints, per case, build and round (ROUNDS, default 2), the key derivations the load caused
# (quarn_key_derivations_total at GET /metrics), p50, p99 and max, and the first 500 ms in
# 100 ms slices by request start: requests begun, those over 10 ms, the slowest. With
# BEFORE_BUILD_DIR set, that build runs each case right before this one's.
#
# Usage: bench/first_round.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-0,1}"
load_cpus="${LOAD_CPUS:-2,3}"
rounds="${ROUNDS:-2}"
key=0000000000000000000000000000000000000000000000000000000000000002

. "$root/bench/lib.sh"
build_server "$build" Release
[ -z "${BEFORE_BUILD_DIR:-}" ] || build_server "$BEFORE_BUILD_DIR" Release
mkdir -p "$build/bench-tmp"
export TMPDIR="${TMPDIR:-$build/bench-tmp}"
body=$(mktemp)
data=$(mktemp -d)
trap 'stop_server; rm -rf "$body" "$data"' EXIT
printf '{"auth":{"type":"ClientAuth","databaseKey":"%s"},"payload":"person"}' "$key" >"$body"

derivations() {
  curl -s "http://127.0.0.1:$metrics_port/metrics" | awk '/^quarn_key_derivations_total/ {print $2}'
}
# serve <build dir>: a server on the owner's files in $data when there are any
serve() {
  metrics_port=$(free_port)
  data_dir=
  [ ! -d "$data/data" ] || data_dir="$data/data"
  QUARN_ARGS="--metrics-address 127.0.0.1:$metrics_port" SERVER_DATA_COPY="$data_dir" \
    start_server "$1" "$(free_port)"
}
make_owner() {
  printf '{"auth":{"type":"ClientAuth","databaseKey":"%s"},"payload":{"type":"Person","id":"person"}}' \
    "$key" | curl -sf -o /dev/null -H 'Content-Type: application/json' --data-binary @- \
    "$base/v3/0a00/create_item"
}
stop() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

measure() {  # measure <case> <label> <build dir> <round>
  rm -rf "${data:?}/data"
  serve "$3"
  make_owner
  if [ "$1" = restart ]; then
    stop
    mv "$work/data" "$data/data"
    rm -rf "$work"
    serve "$3"
  fi
  before=$(derivations)
  taskset -c "$load_cpus" h2load --h1 -D "${DURATION:-2}" -c 64 -t 2 -d "$body" \
    -H 'content-type: application/json' --log-file="$work/requests.log" \
    "$base/v3/0a00/get_item" >"$work/h2load.txt" 2>&1
  after=$(derivations)
  stop
  # The log: start (microseconds since the epoch), status, duration (microseconds).
  cut -f3 "$work/requests.log" | sort -n | awk -v case="$1" -v label="$2" -v round="$4" \
    -v derived="$((after - before))" -v bad="$(cut -f2 "$work/requests.log" | grep -cv '^200$' || true)" '
    { d[NR] = $1 }
    END {
      printf "%s, %s, round %s: %d requests, %d not 200, %d derivations; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        case, label, round, NR, bad, derived, d[int(NR * 0.5) + 1] / 1000,
        d[int(NR * 0.99) + 1] / 1000, d[NR] / 1000
    }'
  sort -n "$work/requests.log" | awk '
    NR == 1 { t0 = $1 }
    { s = int(($1 - t0) / 100000); n[s]++; if ($3 > 10000) slow[s]++; if ($3 > top[s]) top[s] = $3 }
    END {
      for (s = 0; s < 5; s++)
        printf "  %3d-%3d ms: %5d begun, %3d over 10 ms, slowest %.1f ms\n", s * 100, s * 100 + 100,
          n[s], slow[s], top[s] / 1000
    }'
  rm -rf "$work"
  work=
}

for round in $(seq "$rounds"); do
  for case in new restart; do
    [ -z "${BEFORE_BUILD_DIR:-}" ] || measure "$case" before "$BEFORE_BUILD_DIR" "$round"
    measure "$case" now "$build" "$round"
  done
done
