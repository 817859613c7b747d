#!/bin/sh
# The memory a large answer holds: one owner with ITEMS Note items (default 210,000) of a
# 600-character text each, then one search answering all of them, then four at once. For each:
# the answer's size, the server's peak resident memory above what it held before the search
# (VmHWM after resetting it through /proc/<pid>/clear_refs, minus VmRSS before), their ratio, and
# VmRSS two seconds after the answers were received.
#
# Usage: bench/large_answer.sh   (BUILD_DIR, default build-bench: built Release when missing;
# ITEMS; HTTP2=1 sends the searches over HTTP/2, prior knowledge)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
items="${ITEMS:-210000}"
per_bulk=7000
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000cf

. "$root/bench/lib.sh"
build_server "$build" Release
start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2

post() {  # post <endpoint> <payload file> [answer file, default $work/answer]
  jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' "$2" |
    curl -s ${HTTP2:+--http2-prior-knowledge} -o "${3:-$work/answer}" -w '%{http_code}' \
      -H 'Content-Type: application/json' \
      --data-binary @- "$base/v3/$owner/$1"
}
echo '{"type": "ItemPropertySchema", "itemType": "Note", "propertyName": "text", "valueType": "Text"}' >"$work/p.json"
[ "$(post create_item "$work/p.json")" = 200 ] || { echo "schema failed" >&2; exit 1; }
text=$(head -c 450 /dev/urandom | base64 -w 0)
jq -cn --arg t "$text" --argjson n "$per_bulk" '{createItems: [range($n) | {type: "Note", text: $t}]}' >"$work/bulk.json"
done_items=0
while [ "$done_items" -lt "$items" ]; do
  [ "$(post bulk "$work/bulk.json")" = 200 ] || { echo "bulk failed: $(cat "$work/answer")" >&2; exit 1; }
  done_items=$((done_items + per_bulk))
done
echo '{"type": "Note"}' >"$work/search.json"

kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server_pid/status"; }
measure() {  # measure <concurrent searches>
  sleep 2
  before=$(kib VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs"
  i=0
  searches=
  while [ "$i" -lt "$1" ]; do
    post search "$work/search.json" "$work/answer.$i" >/dev/null &
    searches="$searches $!"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  wait $searches
  size=$(stat -c %s "$work/answer.0")
  peak=$(kib VmHWM)
  sleep 2
  after=$(kib VmRSS)
  awk -v n="$1" -v s="$size" -v b="$before" -v p="$peak" -v a="$after" 'BEGIN {
    printf "%d search(es) at once: answer %.1f MiB each; RSS before %.0f MiB, peak %.0f MiB (+%.0f MiB, %.2f x the answers), %.0f MiB 2 s after\n",
      n, s / 1048576, b / 1024, p / 1024, (p - b) / 1024, (p - b) * 1024 / (s * n), a / 1024 }'
}
echo "quarn $("$build/quarn" -V | head -n 1), $items items, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
measure 1
measure 4
