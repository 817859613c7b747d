#!/bin/sh
# Search by property values and by words against the real server in plain-HTTP mode, over
# loopback, on one owner of CONTACTS + NOTES items (900,000 contacts with four properties and
# 100,000 notes of about 500 characters, 300 of them with the word "dentist", by default),
# seeded by bench/search_seed.py with bulk requests. Each step is a wrk run of one search
# (keep-alive HTTP/1.1, 2 threads, 16 connections, --latency), printing requests/s, p50, p90,
# p99 and the server's CPU time per request:
#   1. an equality condition with one match (an email);
#   2. an equality condition with about 18,000 matches, 50 of them answered (a city);
#   3. a range condition with about 25,000 matches, 50 answered (two years of age);
#   4. a range condition ordered by the property's value, 50 answered;
#   5. a full-text query with about 240 hits (of the 300 notes given the word, the cut at 500
#      characters drops some), the 50 best answered;
#   6. the same with snippets;
#   7. a count of a range condition with about 130,000 matches.
# The server runs with its default threads, pinned to SERVER_CPUS (default 0,1,2,3), wrk on
# WRK_CPUS (default two other processors).
#
# With SERVER_DATA set, the owner lives in that directory (the server's ./data), which is kept:
# the first run seeds it, later runs with the same CONTACTS, NOTES and HITS search it as it is.
# With BEFORE_BUILD_DIR set, that build's server runs every step right before this one's, in
# each of ROUNDS rounds (default 1), on the same data.
#
# Usage: bench/search.sh   (BUILD_DIR, default build-bench, Release; DURATION, default 10s;
# CONNECTIONS, default 16; CONTACTS, NOTES, HITS; PORT, default a free one)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
rounds="${ROUNDS:-1}"
owner=00000000000000000000000000000000000000000000000000000000000000c5
key=0000000000000000000000000000000000000000000000000000000000000003
export SERVER_CPUS="${SERVER_CPUS:-0,1,2,3}"
seed="${CONTACTS:-900000} ${NOTES:-100000} ${HITS:-300}"

. "$root/bench/lib.sh"
build_server "$build" Release
[ -z "${BEFORE_BUILD_DIR:-}" ] || build_server "$BEFORE_BUILD_DIR" Release
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
wrk_cpus="${WRK_CPUS:-$(client_cpus)}"

cpu_ms() {
  awk -v tck="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / tck}' "/proc/$server_pid/stat"
}

# seed_once: seeds the owner unless SERVER_DATA holds it already, with the same sizes.
seed_once() {
  [ -z "${SERVER_DATA:-}" ] || [ "$(cat "$SERVER_DATA/seeded" 2>/dev/null)" != "$seed" ] || return 0
  seed_started=$(date +%s)
  # shellcheck disable=SC2086
  /usr/bin/python3 "$root/bench/search_seed.py" "$base" "$owner" "$key" $seed
  echo "seeded in $(($(date +%s) - seed_started)) s; database $(du -sm "$work/data/db" | cut -f1) MiB"
  [ -z "${SERVER_DATA:-}" ] || echo "$seed" >"$SERVER_DATA/seeded"
}

# load <step> <payload JSON>: one wrk run of a search with that payload.
load() {
  body=$(jq -cn --arg key "$key" --argjson payload "$2" \
    '{auth: {type: "ClientAuth", databaseKey: $key}, payload: $payload}')
  status=$(printf '%s' "$body" | curl -s -o "$work/answer" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data-binary @- "$base/v3/$owner/search")
  [ "$status" = 200 ] || { echo "$1: $status $(cat "$work/answer")" >&2; exit 1; }
  answered=$(jq -r 'if type == "array" then "\(length) items" else tostring end' "$work/answer")
  before=$(cpu_ms)
  QUARN_BENCH_PATH="/v3/$owner/search" QUARN_BENCH_BODY="$body" \
    taskset -c "$wrk_cpus" wrk -t2 -c"$connections" -d"$duration" --timeout 30s --latency \
    -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  after=$(cpu_ms)
  line=$(grep '^result ' "$work/wrk.txt")
  requests=$(printf '%s\n' "$line" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  cpu=$(awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN {printf "%.2f", (b - a) / (n > 0 ? n : 1)}')
  echo "$label $1 ($answered): ${line#result } server_cpu_ms_per_request=$cpu"
}

# measure <label> <build dir> <data dir or empty>: every step against that build's server.
measure() {
  label=$1
  SERVER_DATA=$3 start_server "$2" "${PORT:-$(free_port)}"
  SERVER_DATA=$3 seed_once
  load "equality, one match" '{"type": "Contact", "where": {"email": "user123456@example.org"}}'
  load "equality, 50 of many" '{"type": "Contact", "where": {"city": "Lyon0"}, "_limit": 50}'
  load "range, 50 of many" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 32}}, "_limit": 50}'
  load "range by value, 50" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 32}}, "_orderBy": "age", "_limit": 50}'
  load "full text, 50 best" '{"text": "dentist", "_limit": 50}'
  load "full text with snippets" '{"text": "dentist", "snippet": true, "_limit": 50}'
  load "count of a range" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 40}}, "count": true}'
  stop_server
}

echo "quarn, server on processors $SERVER_CPUS, wrk -t2 -c$connections -d$duration on $wrk_cpus, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
# The before build seeds first: its layout may be older, and this build migrates a copy of it.
now_data="${SERVER_DATA:-}"
before_data=
[ -z "${BEFORE_BUILD_DIR:-}" ] || [ -z "$now_data" ] || before_data="$now_data.before"
for round in $(seq "$rounds"); do
  [ -z "${BEFORE_BUILD_DIR:-}" ] || measure "round $round before:" "$BEFORE_BUILD_DIR" "$before_data"
  if [ -n "$before_data" ] && [ "$(cat "$now_data/seeded" 2>/dev/null)" != "$seed" ]; then
    rm -rf "$now_data" && cp -a "$before_data" "$now_data"
  fi
  measure "round $round now:" "$build" "$now_data"
done
