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
#   5. a full-text query with 300 hits, the 50 best answered;
#   6. the same with snippets;
#   7. a count of a range condition with about 130,000 matches.
# The server runs with its default threads, pinned to SERVER_CPUS (default 0,1,2,3), wrk on two
# other processors.
#
# Usage: bench/search.sh   (BUILD_DIR, default build-bench, Release; DURATION, default 10s;
# CONNECTIONS, default 16; CONTACTS, NOTES, HITS; PORT, default a free one)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-16}"
owner=00000000000000000000000000000000000000000000000000000000000000c5
key=0000000000000000000000000000000000000000000000000000000000000003
export SERVER_CPUS="${SERVER_CPUS:-0,1,2,3}"

. "$root/bench/lib.sh"
build_server "$build" Release
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
start_server "$build" "${PORT:-$(free_port)}"

seed_started=$(date +%s)
/usr/bin/python3 "$root/bench/search_seed.py" "$base" "$owner" "$key" "${CONTACTS:-900000}" \
  "${NOTES:-100000}" "${HITS:-300}"
echo "seeded in $(($(date +%s) - seed_started)) s; database $(du -sm "$work/data/db" | cut -f1) MiB"

cpu_ms() {
  awk -v tck="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / tck}' "/proc/$server_pid/stat"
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
    taskset -c "$(client_cpus)" wrk -t2 -c"$connections" -d"$duration" --timeout 30s --latency \
    -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  after=$(cpu_ms)
  line=$(grep '^result ' "$work/wrk.txt")
  requests=$(printf '%s\n' "$line" | sed -n 's/.*requests=\([0-9]*\).*/\1/p')
  cpu=$(awk -v a="$before" -v b="$after" -v n="$requests" 'BEGIN {printf "%.2f", (b - a) / (n > 0 ? n : 1)}')
  echo "$1 ($answered): ${line#result } server_cpu_ms_per_request=$cpu"
}

echo "quarn, server on processors $SERVER_CPUS, wrk -t2 -c$connections -d$duration, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
load "equality, one match" '{"type": "Contact", "where": {"email": "user123456@example.org"}}'
load "equality, 50 of many" '{"type": "Contact", "where": {"city": "Lyon0"}, "_limit": 50}'
load "range, 50 of many" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 32}}, "_limit": 50}'
load "range by value, 50" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 32}}, "_orderBy": "age", "_limit": 50}'
load "full text, 50 best" '{"text": "dentist", "_limit": 50}'
load "full text with snippets" '{"text": "dentist", "snippet": true, "_limit": 50}'
load "count of a range" '{"type": "Contact", "where": {"age": {"gte": 30, "lt": 40}}, "count": true}'
