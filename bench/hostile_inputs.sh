#!/bin/sh
# What hostile request texts make the server write, against the real server in plain-HTTP mode
# on loopback, QUARN_WORKER_THREADS=2, every owner admitted (ANY), one client with TCP_NODELAY:
#   - a create_item with an undeclared property whose value is VALUE_BYTES (default 4000000)
#     characters, ROUNDS times (default 5): the answer's bytes, the bytes its failure adds to the
#     log, and the request's p50 in milliseconds;
#   - a create_item for each owner text below, on a connection of its own: the answer's status,
#     and how many files and directories under ./data there are afterwards that were not before;
#   - a create_item for a new owner with a database key of one character: the answer's status;
#   - two update_items of an unknown id, one with a line feed in the id and one with the two
#     characters backslash and n: whether their log lines can be told apart.
# With BEFORE_BUILD_DIR set, the same runs against that build first, beside this one.
# Prints one line per build and measurement.
#
# Usage: bench/hostile_inputs.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
rounds="${ROUNDS:-5}"
value_bytes="${VALUE_BYTES:-4000000}"

. "$root/bench/lib.sh"
build_server "$build" Release

measure() {  # measure <label> <build dir>
  start_server "$2" "$(free_port)" QUARN_WORKER_THREADS=2
  /usr/bin/python3 - "$base" "$rounds" "$1" "$work" "$value_bytes" <<'PY'
import json, os, socket, statistics, sys, time, urllib.parse
base, rounds, label, work, value_bytes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
url = urllib.parse.urlparse(base)
log_path = os.path.join(work, "server.log")
key = "0" * 63 + "3"

def exchange(target: bytes, payload, database_key=key):
    """One request on a connection of its own; the status and the body of the answer."""
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": database_key},
                       "payload": payload}).encode()
    with socket.create_connection((url.hostname, url.port)) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(b"POST " + target + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
                     b"Content-Type: application/json\r\nContent-Length: " +
                     str(len(body)).encode() + b"\r\n\r\n" + body)
        answer = b""
        while chunk := conn.recv(65536):
            answer += chunk
    head, _, text = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), text

def tree():
    found = set()
    for top, dirs, files in os.walk(os.path.join(work, "data")):
        found.update(os.path.join(top, name) for name in dirs + files)
    return found

def log_size():
    return os.path.getsize(log_path)

owner = b"00c1"
status, _ = exchange(b"/v3/" + owner + b"/create_item", {"type": "Person"})
assert status == 200, status

times, answers, logged = [], [], []
for _ in range(rounds):
    before = log_size()
    began = time.perf_counter()
    status, text = exchange(b"/v3/" + owner + b"/create_item", {"type": "Person", "zz": "a" * value_bytes})
    times.append((time.perf_counter() - began) * 1000)
    assert status == 400, status
    time.sleep(0.2)  # the log line is written once the answer has gone out
    answers.append(len(text))
    logged.append(log_size() - before)
print(f"{label}: undeclared value of {value_bytes} characters: answer {max(answers)} bytes, "
      f"log {max(logged)} bytes, p50 {statistics.median(times):.1f} ms")

for text in (b"..", b"-rf", b"*", b"con", b"\xff\xfe", b"abc"):
    before = tree()
    status, _ = exchange(b"/v3/" + text + b"/create_item", {"type": "Person"})
    print(f"{label}: owner {text!r}: status {status}, {len(tree() - before)} new paths under ./data")

status, text = exchange(b"/v3/00c2/create_item", {"type": "Person"}, database_key="1")
print(f"{label}: a new owner with a key of 1 character: status {status}")

before = log_size()
for item in ("a\nb", "a\\nb"):
    exchange(b"/v3/" + owner + b"/update_item", {"id": item})
time.sleep(0.2)
with open(log_path, "rb") as log:
    log.seek(before)
    lines = [line for line in log.read().splitlines() if b"Item with id a" in line]
texts = {line[line.index(b"Item with id"):] for line in lines}
print(f"{label}: ids with a line feed and with backslash-n: {len(lines)} lines, "
      f"{'told apart' if len(texts) == 2 else 'alike'}: {sorted(texts)}")
PY
  stop_server
}

[ -z "${BEFORE_BUILD_DIR:-}" ] || measure before "$BEFORE_BUILD_DIR"
measure now "$build"
