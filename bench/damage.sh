#!/bin/sh
# Damaged database files against the real server in plain-HTTP mode on loopback: what is found,
# what is lost, and what finding it costs. One owner is written ITEMS times (default 3000, one
# create_item each, keep-alive, TCP_NODELAY), then:
#   log:  the server is killed (SIGKILL) and 4 KiB are inverted in the middle of the write-ahead
#         log's current round; a copy of the directory is left as it was;
#   page: the server is stopped (SIGTERM, the log emptied) and 8 pages in the middle of the
#         database file are inverted.
# Each directory, and an undamaged copy first, is served again: the script prints the first
# request's time (a search, which opens the owner), the items it finds, what a write after it is
# answered, the ERROR lines, and the status, verdict and time of `quarn check` of the owner once
# the server has stopped. bench_write_ahead_log measures the log's reading on its own.
#
# Usage: bench/damage.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
items="${ITEMS:-3000}"
owner=da00000000000000000000000000000000000000000000000000000000000001
key=0000000000000000000000000000000000000000000000000000000000000002

. "$root/bench/lib.sh"
build_server "$build" Release
QUARN_ARGS="--db-idle-seconds 3600"

client() {  # client <base> <what>: writes, or reads and writes once, printing what it saw
  /usr/bin/python3 - "$1" "$2" "$owner" "$key" "$items" <<'PY'
import http.client, json, socket, sys, time, urllib.parse
base, what, owner, key, items = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
url = urllib.parse.urlparse(base)
conn = http.client.HTTPConnection(url.hostname, url.port)
conn.connect()
conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def call(route, payload):
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})
    conn.request("POST", f"/v3/{owner}/{route}", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    return answer.status, answer.read().decode()
if what == "write":
    for i in range(items):
        status, _ = call("create_item", {"type": "Note"})
        assert status == 200, status
    print(f"{items} items acknowledged")
else:
    began = time.perf_counter()
    status, text = call("search", {"type": "Note"})
    opened = (time.perf_counter() - began) * 1000
    found = len(json.loads(text)) if status == 200 else f"none ({status} {text[:60]})"
    status, text = call("create_item", {"type": "Note"})
    print(f"{what}: first request {opened:.1f} ms, items found {found}, "
          f"a write: {status} {text[:40]}")
PY
}

flip() {  # flip <file> <offset> <bytes>
  /usr/bin/python3 - "$@" <<'PY'
import sys
path, offset, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "r+b") as f:
    f.seek(offset); data = bytes(b ^ 0xff for b in f.read(size)); f.seek(offset); f.write(data)
PY
}

# The offset of the middle of the log's current round: its frames carry the header's salt.
middle_of_round() {
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
log = open(sys.argv[1], "rb").read()
page = struct.unpack(">I", log[8:12])[0]
frame, at, frames = 24 + page, 32, 0
while at + frame <= len(log) and log[at + 8:at + 16] == log[16:24]:
    frames += 1; at += frame
print(32 + frames // 2 * frame + 100)
PY
}

serve() {  # serve <label> <directory>: serves a copy of the directory, then checks the owner
  work=$(mktemp -d)
  cp -a "$2/data" "$work/data"
  base="http://127.0.0.1:$(free_port)"
  # shellcheck disable=SC2086
  (cd "$work" && exec env QUARN_OWNER_HASHES=ANY "$build/quarn" --non-tls --port "${base##*:}" \
    $QUARN_ARGS 2>>"$work/server.log") &
  server_pid=$!
  until curl -fs "$base/version" >/dev/null; do sleep 0.1; done
  client "$base" "$1"
  echo "$1: logged: $(grep -c 'ERROR.*is damaged' "$work/server.log" || true) ERROR line(s)"
  grep 'ERROR.*is damaged' "$work/server.log" | sed 's/.*is damaged: [^:]*: /  found: /' || true
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true
  began=$(date +%s%N)
  status=0
  echo "$key" | (cd "$work" && "$build/quarn" check --owner "$owner" >check.out 2>&1) || status=$?
  echo "$1: quarn check: status $status, $(tail -1 "$work/check.out"), $((($(date +%s%N) - began) / 1000000)) ms"
  rm -rf "$work"; work=
}

kept=$(mktemp -d)
for kind in log page; do
  start_server "$build" "$(free_port)"
  client "$base" write
  if [ "$kind" = log ]; then kill -9 "$server_pid"; else kill "$server_pid"; fi
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$kept/$kind" "$kept/$kind-whole" && mkdir -p "$kept/$kind" && cp -a "$work/data" "$kept/$kind/"
  cp -a "$kept/$kind" "$kept/$kind-whole"
  rm -rf "$work"; work=
  db="$kept/$kind/data/db/$owner.db3"
  if [ "$kind" = log ]; then
    echo "log: $(stat -c %s "$db-wal") bytes of log, flipped at $(middle_of_round "$db-wal")"
    flip "$db-wal" "$(middle_of_round "$db-wal")" 4096
  else
    pages=$(($(stat -c %s "$db") / 4096))
    echo "page: $pages pages, pages $((pages / 2 + 1)) to $((pages / 2 + 8)) flipped"
    flip "$db" $((pages / 2 * 4096)) $((8 * 4096))
  fi
  serve "$kind-whole" "$kept/$kind-whole"
  serve "$kind" "$kept/$kind"
done
rm -rf "$kept"
