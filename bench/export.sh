#!/bin/sh
# An owner's export and its rebuild: one owner with ITEMS Note items (default 100,000), each with
# a property of every value type, and an edge from every tenth; then its export over HTTP/1.1,
# twice: the lines' size, the time to the first byte (the copy of the database) and to the last,
# MiB/s, and the server's peak resident memory above what it held before (VmHWM after resetting
# it through /proc/<pid>/clear_refs); then the lines fed to bulk of a new owner, one request per
# line over one connection, and the time that took.
#
# Usage: bench/export.sh   (BUILD_DIR, default build-bench: built Release when missing;
#                          SERVER_CPUS pins the server)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
items="${ITEMS:-100000}"
per_bulk=5000
key=0000000000000000000000000000000000000000000000000000000000000003
owner=00000000000000000000000000000000000000000000000000000000000000e1
rebuilt=00000000000000000000000000000000000000000000000000000000000000e2

. "$root/bench/lib.sh"
build_server "$build" Release
start_server "$build" "$(free_port)"

post() {  # post <owner> <endpoint>: the payload on standard input; prints the status
  jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}' |
    curl -s -o "$work/answer" -w '%{http_code}' -H 'Content-Type: application/json' \
      --data-binary @- "$base/v3/$1/$2"
}
ok() { [ "$1" = 200 ] || { echo "refused: $(cat "$work/answer")" >&2; exit 1; }; }

ok "$(jq -cn '{createItems: [["title", "Text"], ["stars", "Integer"], ["score", "Real"],
  ["done", "Bool"], ["due", "DateTime"]] | map({type: "ItemPropertySchema", itemType: "Note",
  propertyName: .[0], valueType: .[1]})}' | post "$owner" bulk)"
batch=0
while [ $((batch * per_bulk)) -lt "$items" ]; do
  ok "$(jq -cn --argjson b "$batch" --argjson n "$per_bulk" '{createItems: [range($n) |
    {type: "Note", id: "note-\($b)-\(.)", title: "Note \(.) of batch \($b), with some words",
     stars: ., score: (. / 3), done: (. % 2 == 0), due: (1700000000000 + .)}],
    createEdges: [range(0; $n; 10) |
    {_source: "note-\($b)-\(.)", _target: "note-\($b)-\((. + 1) % $n)", _name: "next"}]}' |
    post "$owner" bulk)"
  batch=$((batch + 1))
done

kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$server_pid/status"; }
export_once() {
  sleep 1
  before=$(kib VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs"
  timing=$(echo '{}' | jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key},
    payload: .}' | curl -s -o "$work/lines" -w '%{time_starttransfer} %{time_total}' \
    -H 'Content-Type: application/json' --data-binary @- "$base/v3/$owner/export")
  peak=$(kib VmHWM)
  awk -v t="$timing" -v s="$(stat -c %s "$work/lines")" -v n="$(wc -l <"$work/lines")" \
    -v b="$before" -v p="$peak" 'BEGIN { split(t, x, " ");
    printf "export: %.1f MiB in %d lines, first byte %.2f s, last %.2f s, %.1f MiB/s overall, %.1f MiB/s after the copy; RSS before %.0f MiB, peak +%.0f MiB\n",
      s / 1048576, n, x[1], x[2], s / 1048576 / x[2], s / 1048576 / (x[2] - x[1]), b / 1024, (p - b) / 1024 }'
}
echo "quarn $("$build/quarn" -V | head -n 1), $items items, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "database: $(du -m "$work/data/db/$owner.db3" | cut -f1) MiB"
export_once
export_once

# One keep-alive connection (with TCP_NODELAY), so that the figure is the server's: a shell loop
# as in docs/HTTP_API.md#export adds a curl process per line.
python3 - "$base" "$rebuilt" "$key" "$work/lines" <<'PY'
import http.client, socket, sys, time, urllib.parse
base, owner, key, path = sys.argv[1:]
url = urllib.parse.urlparse(base)
connection = http.client.HTTPConnection(url.hostname, url.port)
connection.connect()
connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
lines = open(path, "rb").read().splitlines()
start = time.monotonic()
for line in lines:
    body = b'{"auth": {"type": "ClientAuth", "databaseKey": "%s"}, "payload": %s}' % (key.encode(), line)
    connection.request("POST", f"/v3/{owner}/bulk", body, {"Content-Type": "application/json"})
    answer = connection.getresponse()
    text = answer.read()
    if answer.status != 200:
        sys.exit(f"refused: {text[:200]!r}")
elapsed = time.monotonic() - start
print(f"rebuild: {len(lines)} bulk requests in {elapsed:.1f} s, {elapsed / len(lines) * 1000:.1f} ms each")
PY
