#!/bin/sh
# Bulk changes and edge listings against the real server in plain-HTTP mode, over loopback:
#   1. one bulk request creating 10,000 items with 3 properties each (Text, Integer, Real, declared
#      first by three ItemPropertySchema items) and 10,000 edges between them: 9,000 in a chain
#      and 1,000 from one hub item;
#   2. get_edges of the hub (1,000 outgoing edges), expanded and bare, five times each, beside a
#      get_item of one item as the fixed cost of any request.
# Prints the body size, the wall time of each request (curl's time_total) and the server's peak
# resident memory (VmHWM) before and after each step.
#
# Usage: bench/bulk_edges.sh   (BUILD_DIR, default build-bench, is configured Release and the
# quarn target built there unless SKIP_BUILD is set; PORT, default 3097; ITEMS, default 10000;
# REPEAT, default 5, the number of each get_edges request)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
port="${PORT:-3097}"
items="${ITEMS:-10000}"
hub_edges=1000
owner=00000000000000000000000000000000000000000000000000000000000000be
key=0000000000000000000000000000000000000000000000000000000000000001

if [ -z "${SKIP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$build" -j 4 quarn >"$build/bulk_edges-build.log" 2>&1 ||
    { tail -20 "$build/bulk_edges-build.log" >&2; exit 1; }
fi

. "$root/bench/lib.sh"
start_server "$build" "$port"

hwm() { awk '/^VmHWM|^VmRSS/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$server_pid/status"; }

# post <endpoint> <payload file>: prints "<status> <seconds>", keeps the body in $work/answer.
post() {
  jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' "$2" \
    >"$work/body.json"
  curl -s -o "$work/answer" -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
    --data-binary "@$work/body.json" "$base/v3/$owner/$1"
}

for property in name:Text age:Integer score:Real; do
  jq -n --arg p "${property%%:*}" --arg t "${property#*:}" \
    '{type: "ItemPropertySchema", itemType: "Person", propertyName: $p, valueType: $t}' \
    >"$work/schema.json"
  post create_item "$work/schema.json" >/dev/null
done

jq -n --argjson n "$items" --argjson hub "$hub_edges" '
  def id: "p-" + (tostring | ("00000" + .)[-6:]);
  {
    createItems: [range($n) | {id: id, type: "Person", name: ("Person " + tostring),
                               age: (. % 90), score: (. / 7 + 0.5)}],
    createEdges: ([range(1; $n - $hub + 1) | {_source: id, _target: ((. + 1) | id), _name: "next"}]
                  + [range(1; $hub + 1) | {_source: (0 | id), _target: id, _name: "knows"}])
  }' >"$work/bulk.json"
body_bytes=$(jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' \
  "$work/bulk.json" | wc -c)
edge_count=$(jq '.createEdges | length' "$work/bulk.json")

echo "bulk body: $body_bytes bytes ($items items, $edge_count edges; limit 5242880)"
echo "before bulk: $(hwm)"
echo "bulk: $(post bulk "$work/bulk.json") (status seconds), answer $(cat "$work/answer")"
echo "after bulk: $(hwm)"

# What every request pays before its operation (credential, opening and keying the database,
# transaction), to read the figures above and below against.
echo '"p-000001"' >"$work/get_item.json"
times=
for _ in 1 2 3 4 5; do
  set -- $(post get_item "$work/get_item.json")
  times="$times $2"
done
echo "get_item of one item (per-request baseline), seconds:$times"

for expand in true false; do
  jq -n --argjson e "$expand" '{item: "p-000000", direction: "Outgoing", expandItems: $e}' \
    >"$work/edges.json"
  times=
  for _ in $(seq "${REPEAT:-5}"); do
    set -- $(post get_edges "$work/edges.json")
    [ "$1" = 200 ] || { echo "get_edges failed: $1 $(cat "$work/answer")" >&2; exit 1; }
    times="$times $2"
  done
  echo "get_edges expandItems=$expand: $(jq length "$work/answer") edges," \
    "$(wc -c <"$work/answer") bytes, seconds:$times"
  echo "  then: $(hwm)"
done
echo "after get_edges: $(hwm)"
