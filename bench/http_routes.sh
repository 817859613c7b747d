#!/bin/sh
# The HTTP transport against the real server in plain-HTTP mode, over loopback, with no database
# work: what the listener, the sessions and the route chain cost per request.
#   1. GET /version over HTTP/1.1 keep-alive (wrk) and over h2c (h2load, prior knowledge);
#   2. POST /v3/x/get_item with a body that is not JSON: the body is read, does not decode and
#      ends in the 404 "Endpoint not found", again over both protocols.
# Prints requests/s, p50 and p99 of each step and appends a dated section to
# docs/PERFORMANCE.md. The server runs with QUARN_WORKER_THREADS=2 (THREADS) in a temporary
# directory, on a free port.
#
# Usage: bench/http_routes.sh   (BUILD_DIR, default build: the quarn target is built there,
# RelWithDebInfo, when missing; DURATION, default 5s, for wrk; REQUESTS, default 200000, for
# h2load; CONNECTIONS, default 64; STREAMS, default 10, concurrent streams per h2 connection;
# THREADS, default 2; NO_RECORD=1 leaves docs/PERFORMANCE.md alone).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build}"
duration="${DURATION:-5s}"
requests="${REQUESTS:-200000}"
connections="${CONNECTIONS:-64}"
streams="${STREAMS:-10}"
threads="${THREADS:-2}"

. "$root/bench/lib.sh"
build_server "$build" RelWithDebInfo
for tool in wrk h2load; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install wrk nghttp2-client)" >&2; exit 1; }
done

start_server "$build" "$(free_port)" QUARN_WORKER_THREADS="$threads"

body='this is not JSON'
printf '%s' "$body" >"$work/body.txt"
status=$(curl -s -o /dev/null -w '%{http_code}' --data-binary "@$work/body.txt" -H 'Content-Type:' \
  "$base/v3/x/get_item")
[ "$status" = 404 ] || { echo "the refused POST answered $status, not 404" >&2; exit 1; }

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.path = "/v3/x/get_item"
wrk.body = "$body"
EOF

# wrk_step <name> [lua script]: prints "<name> <rps> <p50> <p99> <non-2xx>".
wrk_step() {
  if [ $# -ge 2 ]; then
    wrk -t2 -c"$connections" -d"$duration" --latency -s "$2" "$base" >"$work/wrk.txt"
  else
    wrk -t2 -c"$connections" -d"$duration" --latency "$base/version" >"$work/wrk.txt"
  fi
  awk -v name="$1" '/Requests\/sec/ {r = $2} / 50%/ {p50 = $2} / 99%/ {p99 = $2}
      /Non-2xx/ {bad = $NF} END {printf "%s %s %s %s %s\n", name, r, p50, p99, bad + 0}' "$work/wrk.txt"
}

# h2_step <name> <path> [body file]: same fields; percentiles from h2load's per-request log
# (microseconds in its third column).
h2_step() {
  rm -f "$work/h2.log"
  if [ $# -ge 3 ]; then
    h2load -n "$requests" -c "$connections" -m "$streams" -d "$3" --log-file="$work/h2.log" \
      "$base$2" >"$work/h2.txt"
  else
    h2load -n "$requests" -c "$connections" -m "$streams" --log-file="$work/h2.log" \
      "$base$2" >"$work/h2.txt"
  fi
  rps=$(awk '/^finished in/ {print $4}' "$work/h2.txt")
  done_count=$(awk '/^requests:/ {print $6}' "$work/h2.txt")
  [ "$done_count" = "$requests" ] || { echo "h2load: only $done_count of $requests done" >&2; cat "$work/h2.txt" >&2; exit 1; }
  cut -f3 "$work/h2.log" | sort -n >"$work/h2.sorted"
  n=$(wc -l <"$work/h2.sorted")
  p50=$(sed -n "$(((n * 50 + 99) / 100))p" "$work/h2.sorted")
  p99=$(sed -n "$(((n * 99 + 99) / 100))p" "$work/h2.sorted")
  bad=$(cut -f2 "$work/h2.log" | grep -cv '^2' || true)
  printf '%s %s %.2fms %.2fms %s\n' "$1" "$rps" "$(echo "$p50 / 1000" | bc -l)" \
    "$(echo "$p99 / 1000" | bc -l)" "$bad"
}

{
  wrk_step "GET /version, HTTP/1.1 (wrk -t2 -c$connections -d$duration)"
  wrk_step "POST refused (404), HTTP/1.1 (wrk -t2 -c$connections -d$duration)" "$work/post.lua"
  h2_step "GET /version, h2c (h2load -n $requests -c $connections -m $streams)" /version
  h2_step "POST refused (404), h2c (h2load -n $requests -c $connections -m $streams)" \
    /v3/x/get_item "$work/body.txt"
} >"$work/results.txt"

header="$("$build/quarn" -V 2>/dev/null | head -n 1), $threads worker threads, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
table=$(awk '{
    n = NF; bad = $n; p99 = $(n - 1); p50 = $(n - 2); rps = $(n - 3)
    name = $1; for (i = 2; i <= n - 4; i++) name = name " " $i
    printf "| %s | %s | %s | %s | %s |\n", name, rps, p50, p99, bad
  }' "$work/results.txt")

echo "$header"
echo "| step | requests/s | p50 | p99 | answers not 2xx |"
echo "$table"

if [ -z "${NO_RECORD:-}" ]; then
  {
    echo
    echo "## HTTP transport, $(date -u +%Y-%m-%d) (\`bench/http_routes.sh\`)"
    echo
    echo "$header."
    echo "The refused POSTs are expected to answer 404: their body is read and does not decode."
    echo
    echo "| step | requests/s | p50 | p99 | answers not 2xx |"
    echo "|---|---|---|---|---|"
    echo "$table"
  } >>"$root/docs/PERFORMANCE.md"
fi
