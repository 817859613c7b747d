#!/usr/bin/env python3
"""The change feed against a running server in plain-HTTP mode (bench/changes.sh starts it).

  wake <port> <pid> <waiters> <rounds>
      <waiters> long polls on one owner, each on its own keep-alive HTTP/1.1 connection, and one
      writer: per round, every waiter asks from the end of the feed with waitMs 60000, the writer
      creates an item once they all wait, and each waiter's delay is the time from the writer
      getting its answer to the waiter getting its own. Prints p50/p99 over all rounds, and the
      server's resident memory per waiting request: the growth from the connections open and
      idle to the same connections each with a request waiting.
  read <port> <items>
      Writes <items> items (bulks of 10,000), then reads the whole feed from the beginning in
      pages of 10,000 on one keep-alive connection and prints changes per second.
"""
import asyncio
import http.client
import json
import socket
import sys
import time

KEY = "0000000000000000000000000000000000000000000000000000000000000003"


def envelope(payload):
    return json.dumps({"auth": {"type": "ClientAuth", "databaseKey": KEY}, "payload": payload})


def request_bytes(owner, endpoint, payload):
    body = envelope(payload).encode()
    head = (f"POST /v3/{owner}/{endpoint} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await reader.readexactly(length)
    status = int(head.split(b" ")[1])
    return status, body


async def call(connection, owner, endpoint, payload):
    reader, writer = connection
    writer.write(request_bytes(owner, endpoint, payload))
    await writer.drain()
    return await read_answer(reader)


async def open_connection(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


async def cursor_at_end(connection, owner):
    since = None
    while True:
        status, body = await call(connection, owner, "changes", {"since": since, "limit": 10000})
        page = json.loads(body)
        if not page["changes"]:
            return page["next"]
        since = page["next"]


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * fraction))]


async def wake(port, pid, waiters, rounds):
    owner = "c4a9" + "0" * 60
    writer_connection = await open_connection(port)
    await call(writer_connection, owner, "create_item", {"type": "Note"})
    connections = []
    for _ in range(waiters):
        connection = await open_connection(port)
        await call(connection, owner, "get_item", "none")  # the connection is warm and idle
        connections.append(connection)
    delays = []
    growth_kib = {}  # round -> resident growth per waiting request
    # Round 0 warms up: its first reads open the database connections the pool keeps.
    for round_number in range(rounds + 1):
        if round_number < 2:
            await asyncio.sleep(1)
            idle_kib = resident_kib(pid)
        since = await cursor_at_end(writer_connection, owner)
        answered = []

        async def wait(connection):
            status, body = await call(connection, owner, "changes",
                                      {"since": since, "waitMs": 60000})
            answered.append((time.monotonic(), status, len(json.loads(body)["changes"])))

        tasks = [asyncio.create_task(wait(c)) for c in connections]
        await asyncio.sleep(1.0)  # every waiter has sent its request and waits
        if round_number < 2:
            growth_kib[round_number] = (resident_kib(pid) - idle_kib) / waiters
        await call(writer_connection, owner, "create_item", {"type": "Note"})
        committed = time.monotonic()
        await asyncio.gather(*tasks)
        for at, status, count in answered:
            if status != 200 or count != 1:
                raise SystemExit(f"a waiter got {status} with {count} changes")
            if round_number > 0:
                # A waiter may be answered before the writer is: the commit wakes it first.
                delays.append(max(0.0, at - committed) * 1000)
    delays.sort()
    print(f"wake-up: {waiters} waiters x {rounds} commits: p50 {percentile(delays, 0.5):.2f} ms, "
          f"p99 {percentile(delays, 0.99):.2f} ms, max {delays[-1]:.2f} ms; "
          f"server memory per waiting request: {growth_kib[0]:.2f} KiB the first time "
          f"(with the connections the pool opens for it), {growth_kib[1]:.2f} KiB after")


def read(port, items):
    owner = "c4ad" + "0" * 60
    connection = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Content-Type": "application/json"}

    def post(endpoint, payload):
        connection.request("POST", f"/v3/{owner}/{endpoint}", envelope(payload), headers)
        answer = connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise SystemExit(f"{endpoint}: {answer.status} {body[:200]!r}")
        return body

    for start in range(0, items, 10000):
        count = min(10000, items - start)
        post("bulk", {"createItems": [{"type": "Note"} for _ in range(count)]})
    since = None
    seen = 0
    began = time.monotonic()
    while True:
        body = post("changes", {"since": since, "limit": 10000})
        # Every item has one dateServerModified, and "next" is the answer's last member: the
        # client spends its time reading, not parsing.
        count = body.count(b'"dateServerModified"')
        if count == 0:
            break
        seen += count
        since = json.loads(body[body.rindex(b'"next":') + 7:-1])
    seconds = time.monotonic() - began
    print(f"initial read: {seen} changes in {seconds:.2f} s, {seen / seconds:,.0f} changes/s")


if __name__ == "__main__":
    if sys.argv[1] == "wake":
        asyncio.run(wake(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    else:
        read(int(sys.argv[2]), int(sys.argv[3]))
