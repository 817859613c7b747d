#!/bin/sh
# What a failed request costs the next request on its connection, against the real server in
# plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2: one client on one keep-alive connection
# (TCP_NODELAY) of one owner alternates a request of each kind below with a get_item, ROUNDS
# times (default 300), and the get_item's time is measured:
#   after a get_item (the baseline), after a 404 (update_item of an unknown id), after a 409 (a
#   conditional update_item that came too late), after a 400 (a value of the wrong type).
# With BEFORE_BUILD_DIR set, the same runs against that build first, beside this one.
# Prints one line per build and kind: p50 and p99 of the next get_item, in milliseconds.
#
# Usage: bench/failures.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
rounds="${ROUNDS:-300}"

. "$root/bench/lib.sh"
build_server "$build" Release

measure() {  # measure <label> <build dir>
  start_server "$2" "$(free_port)" QUARN_WORKER_THREADS=2
  /usr/bin/python3 - "$base" "$rounds" "$1" <<'PY'
import http.client, json, socket, statistics, sys, time, urllib.parse
base, rounds, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
url = urllib.parse.urlparse(base)
conn = http.client.HTTPConnection(url.hostname, url.port)
conn.connect()
conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
owner, key = "00bf", "0" * 63 + "2"
def call(route, payload):
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})
    conn.request("POST", f"/v3/{owner}/{route}", body, {"Content-Type": "application/json"})
    answer = conn.getresponse()
    return answer.status, answer.read()
for name, kind in (("age", "Integer"), ("name", "Text")):
    call("create_item", {"type": "ItemPropertySchema", "itemType": "Person",
                         "propertyName": name, "valueType": kind})
status, text = call("create_item", {"type": "Person", "name": "Ada"})
item = json.loads(text)
kinds = {
    "a get_item (200)": ("get_item", item, 200),
    "a 404": ("update_item", {"id": "0" * 32}, 404),
    "a 409": ("update_item", {"id": item, "_ifDateServerModified": 1}, 409),
    "a 400": ("update_item", {"id": item, "age": "old"}, 400),
}
for what, (route, payload, expected) in kinds.items():
    times = []
    for _ in range(rounds):
        status, _ = call(route, payload)
        assert status == expected, (what, status)
        began = time.perf_counter()
        status, _ = call("get_item", item)
        times.append((time.perf_counter() - began) * 1000)
        assert status == 200
    times.sort()
    print(f"{label}: get_item after {what}: p50 {statistics.median(times):.2f} ms, "
          f"p99 {times[int(len(times) * 0.99)]:.2f} ms")
PY
  stop_server
}

[ -z "${BEFORE_BUILD_DIR:-}" ] || measure before "$BEFORE_BUILD_DIR"
measure now "$build"
