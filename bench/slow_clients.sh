#!/bin/sh
# Slow clients against the minimum rate (--min-bytes-per-second, default 1,024 averaged over
# 10 s), on loopback, bounded (about three minutes):
#   - slowhttptest in slow-body mode (4 KiB create_item bodies, 10 bytes every 5 s) and in
#     slow-read mode (/openapi.json ten times per connection, 32 bytes a second), CONNECTIONS
#     (default 50) at once against --max-connections of as many: when the last connection was
#     closed, how long /version (slowhttptest's probe) went unanswered, and the server's memory
#     before, while held and after;
#   - a phone: one client reading a search answer of about ANSWER_MB (default 10) MB at 64 KiB/s
#     (curl --limit-rate), on a server of its own: how much of it came, and in how long.
#
# Usage: bench/slow_clients.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
connections="${CONNECTIONS:-50}"
answer_mb="${ANSWER_MB:-10}"
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000d1

. "$root/bench/lib.sh"
build_server "$build" Release
echo "quarn $("$build/quarn" -V | head -n 1), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"

kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$2/status"; }

# The phone first, in the background, on a server of its own.
QUARN_ARGS="" start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2
phone_pid=$server_pid phone_base=$base phone_work=$work
post() {  # post <endpoint> <payload file> [answer file]
  jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' "$2" |
    curl -s -o "${3:-/dev/null}" -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary @- "$phone_base/v3/$owner/$1"
}
echo '{"type": "ItemPropertySchema", "itemType": "Note", "propertyName": "text", "valueType": "Text"}' >"$phone_work/p.json"
[ "$(post create_item "$phone_work/p.json")" = 200 ] || { echo "schema failed" >&2; exit 1; }
text=$(head -c 3000 /dev/urandom | base64 -w 0)
jq -cn --arg t "$text" '{createItems: [range(1000) | {type: "Note", text: $t}]}' >"$phone_work/bulk.json"
i=0
while [ "$i" -lt $(((answer_mb * 1000 + 4099) / 4100)) ]; do
  [ "$(post bulk "$phone_work/bulk.json")" = 200 ] || { echo "bulk failed" >&2; exit 1; }
  i=$((i + 1))
done
echo '{"type": "Note"}' | jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' >"$phone_work/search.json"
(curl -s --limit-rate 64K -o "$phone_work/answer" -w '%{http_code} %{size_download} %{time_total}\n' \
  -H 'Content-Type: application/json' --data-binary @"$phone_work/search.json" \
  "$phone_base/v3/$owner/search" >"$phone_work/phone.txt" 2>&1 || true) &
phone_client=$!
# lib.sh stops one server at exit: the phone's goes with this script's own trap.
trap 'kill $phone_pid 2>/dev/null || true; rm -rf "$phone_work"; stop_server' EXIT

QUARN_ARGS="--max-connections $connections" start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2
probe() {  # probe <name> <seconds> <slowhttptest mode...>
  name=$1 length=$2
  shift 2
  before=$(kib VmRSS "$server_pid")
  slowhttptest -c "$connections" -r "$connections" -l "$length" -p 2 -g -o "$work/$name" "$@" \
    >"$work/$name.out" 2>&1 || true
  after=$(kib VmRSS "$server_pid")
  awk -F, -v name="$name" -v c="$connections" -v b="$before" -v a="$after" -v peak="$(kib VmHWM "$server_pid")" '
    NR > 1 { if ($4 > 0) last = $1; if ($4 == c) held = 1; if ($5 == 0) down++; end = $1 }
    END { printf "%s: %d connections held: %s; connected last at %d s of %d; /version unanswered for %d s; RSS %.0f MiB before, peak %.0f MiB, %.0f MiB after\n",
      name, c, held ? "yes" : "no", last, end, down, b / 1024, peak / 1024, a / 1024 }' "$work/$name.csv"
}
probe slow-body 40 -B -i 5 -x 10 -s 4096 -f application/json -u "$base/v3/$owner/create_item"
probe slow-read 75 -X -k 10 -n 1 -z 32 -w 512 -y 1024 -u "$base/openapi.json"
echo "  (slowhttptest counts a connection the server reset as still connected: see /version)"

wait "$phone_client" || true
read -r status bytes seconds <"$phone_work/phone.txt"
awk -v s="$status" -v b="$bytes" -v t="$seconds" -v want="$(stat -c %s "$phone_work/answer" 2>/dev/null || echo 0)" 'BEGIN {
  printf "phone at 64 KiB/s: status %s, %.1f MB received in %.0f s (%.0f KiB/s)\n", s, b / 1e6, t, b / 1024 / t }'
