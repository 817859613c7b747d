#!/usr/bin/env python3
"""The change feed against a running server in plain-HTTP mode (bench/changes.sh starts it).

  wake <port> <pid> <waiters> <rounds> <processes>
      <waiters> long polls on one owner, each on its own keep-alive HTTP/1.1 connection (spread
      over <processes> processes), and one writer: per round, every waiter asks from the end of
      the feed with waitMs 60000, the writer creates an item once they all wait, and each
      waiter's delay is the time from the writer getting its answer (and from its sending its
      request, which bounds the time from the commit from above) to the waiter getting its own. Prints p50/p99 over all rounds, and the
      server's resident memory per waiting request: the growth from the connections open and
      idle to the same connections each with a request waiting.
  read <port> <items>
      Writes <items> items (bulks of 10,000), then reads the whole feed from the beginning in
      pages of 10,000 on one keep-alive connection and prints changes per second.
  streams <port> <connections> <streams per connection> <owners> <seconds> <processes>
          <delays file>
      Opens the streams over HTTP/2 connections (prior knowledge), each stream on one of the
      owners in turn, all from the end of their feeds; then one writer per owner creates an item
      about every second for <seconds>, after three whose deliveries warm up the server (its
      database connections for the reads) and are not timed. A delivery's delay is the time from the writer getting
      its answer to a stream getting the item's event. Prints p50/p99 over every delivery, and
      checks that every stream got every change of its owner, once and in order; writes every
      delay (ms, sorted) to <delays file>. The streams are read by <processes> processes.
"""
import asyncio
import http.client
import json
import multiprocessing
import random
import selectors
import socket
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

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


def wait_rounds(port, owner, count, rounds_in, answers_out):
    """A waiter process: `count` keep-alive connections; for each cursor that comes on
    `rounds_in`, every connection long-polls from it, and once all are answered the answers
    ([(time, status, changes), ...]) go on `answers_out`. None ends it. An answer's time is when
    its first bytes were taken from the socket, with plain non-blocking sockets and a selector:
    the client's own work per answer stays a few microseconds."""
    connections = []
    for _ in range(count):
        connection = socket.create_connection(("127.0.0.1", port))
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connections.append(connection)
    selector = selectors.DefaultSelector()

    def exchange(requests):
        """Sends each connection its request; the answers' first-byte times and bytes."""
        for connection, request in zip(connections, requests):
            connection.sendall(request)
            connection.setblocking(False)
            selector.register(connection, selectors.EVENT_READ)
        received = {connection: [None, b""] for connection in connections}
        complete = set()
        while len(complete) < len(connections):
            for key, _ in selector.select():
                connection = key.fileobj
                data = connection.recv(65536)
                now = time.monotonic()
                entry = received[connection]
                if entry[0] is None:
                    entry[0] = now
                entry[1] += data
                head, _, body = entry[1].partition(b"\r\n\r\n")
                length = next((int(line.split(b":")[1]) for line in head.split(b"\r\n")
                               if line.lower().startswith(b"content-length:")), None)
                if length is not None and len(body) >= length:
                    complete.add(connection)
                    selector.unregister(connection)
        for connection in connections:
            connection.setblocking(True)
        return [received[connection] for connection in connections]

    # The connections are warm and idle first.
    exchange([request_bytes(owner, "get_item", "none")] * count)
    answers_out.put("ready")
    while (since := rounds_in.get()) is not None:
        answers = exchange(
            [request_bytes(owner, "changes", {"since": since, "waitMs": 60000})] * count)
        out = []
        for at, raw in answers:
            head, _, body = raw.partition(b"\r\n\r\n")
            out.append((at, int(head.split(b" ")[1]), len(json.loads(body)["changes"])))
        answers_out.put(out)


async def wake(port, pid, waiters, rounds, processes):
    owner = "c4a9" + "0" * 60
    writer_connection = await open_connection(port)
    await call(writer_connection, owner, "create_item", {"type": "Note"})
    # The waiters are spread over processes of their own, so that the client takes in a
    # thousand answers at once without delaying them.
    rounds_in = [multiprocessing.Queue() for _ in range(processes)]
    answers_out = multiprocessing.Queue()
    workers = [multiprocessing.Process(
        target=wait_rounds,
        args=(port, owner, waiters // processes + (i < waiters % processes), rounds_in[i],
              answers_out)) for i in range(processes)]
    for worker in workers:
        worker.start()
    loop = asyncio.get_running_loop()
    for _ in workers:
        await loop.run_in_executor(None, answers_out.get)
    delays = []
    growth_kib = {}  # round -> resident growth per waiting request
    # Round 0 warms up: its first reads open the database connections the pool keeps.
    for round_number in range(rounds + 1):
        if round_number < 2:
            await asyncio.sleep(1)
            idle_kib = resident_kib(pid)
        since = await cursor_at_end(writer_connection, owner)
        for queue in rounds_in:
            queue.put(since)
        await asyncio.sleep(1.0)  # every waiter has sent its request and waits
        if round_number < 2:
            growth_kib[round_number] = (resident_kib(pid) - idle_kib) / waiters
        sent = time.monotonic()
        await call(writer_connection, owner, "create_item", {"type": "Note"})
        committed = time.monotonic()
        answered = []
        for _ in workers:
            answered += await loop.run_in_executor(None, answers_out.get)
        for at, status, count in answered:
            if status != 200 or count != 1:
                raise SystemExit(f"a waiter got {status} with {count} changes")
            if round_number > 0:
                # A waiter may be answered before the writer is: the commit wakes it first.
                delays.append((max(0.0, at - committed) * 1000, (at - sent) * 1000))
    for queue in rounds_in:
        queue.put(None)
    for worker in workers:
        worker.join()
    after_answer = sorted(d for d, _ in delays)
    after_request = sorted(d for _, d in delays)
    print(f"wake-up: {waiters} waiters x {rounds} commits, from the writer's answer: "
          f"p50 {percentile(after_answer, 0.5):.2f} ms, p99 {percentile(after_answer, 0.99):.2f} ms, "
          f"max {after_answer[-1]:.2f} ms; from the writer's request: "
          f"p50 {percentile(after_request, 0.5):.2f} ms, p99 {percentile(after_request, 0.99):.2f} ms; "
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


class StreamingConnection:
    """One HTTP/2 connection carrying streams of changes; each event's arrival is recorded."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.h2.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 20})
        self.h2.increment_flow_control_window(1 << 24)
        self.buffers = {}  # stream id -> bytes not yet a whole event
        self.owners = {}   # stream id -> owner
        self.opened = {}   # stream id -> the answer's status, once its head has come
        self.arrivals = {}  # stream id -> [(item id, time), ...]

    def open(self, owner, since):
        stream_id = self.h2.get_next_available_stream_id()
        body = envelope({"since": since, "stream": True}).encode()
        self.h2.send_headers(stream_id, [
            (":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
            (":path", f"/v3/{owner}/changes"), ("content-type", "application/json"),
            ("content-length", str(len(body)))])
        self.h2.send_data(stream_id, body, end_stream=True)
        self.buffers[stream_id] = b""
        self.owners[stream_id] = owner
        self.arrivals[stream_id] = []
        self.writer.write(self.h2.data_to_send())

    async def run(self):
        while True:
            data = await self.reader.read(1 << 16)
            if not data:
                return
            now = time.monotonic()
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    self.opened[event.stream_id] = dict(event.headers)[b":status"]
                elif isinstance(event, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(event.flow_controlled_length,
                                                      event.stream_id)
                    self.take(event.stream_id, event.data, now)
                elif isinstance(event, h2.events.StreamReset):
                    raise SystemExit(f"stream {event.stream_id} reset: {event.error_code}")
            self.writer.write(self.h2.data_to_send())

    def take(self, stream_id, data, now):
        events = (self.buffers[stream_id] + data).split(b"\n\n")
        self.buffers[stream_id] = events.pop()
        for event in events:
            if event.startswith(b":"):
                continue
            start = event.index(b'"id":"') + 6
            self.arrivals[stream_id].append((event[start:event.index(b'"', start)], now))


def read_streams(port, plan, opened, arrivals_out, stop):
    """A reader process: opens the streams of `plan` ([[owner, since], ...] per connection),
    reports on `opened` how many answered and with which statuses, and once `stop` is set sends
    every stream's arrivals ([(owner, [(item id, time), ...]), ...]) on `arrivals_out`."""

    async def run():
        connections = []
        for streams_of_connection in plan:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            connection = StreamingConnection(reader, writer)
            for owner, since in streams_of_connection:
                connection.open(owner, since)
            connections.append(connection)
        tasks = [asyncio.create_task(c.run()) for c in connections]
        total = sum(len(streams_of_connection) for streams_of_connection in plan)
        while sum(len(c.opened) for c in connections) < total:
            await asyncio.sleep(0.1)
        opened.put([s for c in connections for s in c.opened.values()])
        while not stop.is_set():
            await asyncio.sleep(0.1)
            opened.put(sum(len(a) for c in connections for a in c.arrivals.values()))
        for task in tasks:
            task.cancel()
        arrivals_out.put([(c.owners[stream_id], arrivals) for c in connections
                          for stream_id, arrivals in c.arrivals.items()])

    asyncio.run(run())


async def streams(port, connection_count, per_connection, owner_count, seconds, processes,
                  delays_file):
    owners = [f"c4b{i:061x}" for i in range(owner_count)]
    control = await open_connection(port)
    ends = {}
    for owner in owners:
        await call(control, owner, "create_item", {"type": "Note"})
        ends[owner] = await cursor_at_end(control, owner)
    plans = [[] for _ in range(processes)]
    for c in range(connection_count):
        streams_of_connection = []
        for s in range(per_connection):
            owner = owners[(c * per_connection + s) % owner_count]
            streams_of_connection.append((owner, ends[owner]))
        plans[c % processes].append(streams_of_connection)
    streams_of = {owner: 0 for owner in owners}  # owner -> its streams
    for plan in plans:
        for streams_of_connection in plan:
            for owner, _ in streams_of_connection:
                streams_of[owner] += 1

    # The readers run in processes of their own, so that the client keeps up with the server;
    # their times are comparable with the writers', the monotonic clock being the machine's.
    stop = multiprocessing.Event()
    reports = [multiprocessing.Queue() for _ in range(processes)]
    arrivals_out = multiprocessing.Queue()
    readers = [multiprocessing.Process(target=read_streams,
                                       args=(port, plans[i], reports[i], arrivals_out, stop))
               for i in range(processes)]
    for reader in readers:
        reader.start()
    loop = asyncio.get_running_loop()
    statuses = []
    for report in reports:
        statuses += await loop.run_in_executor(None, report.get)
    refused = [s for s in statuses if s != b"200"]
    if refused:
        raise SystemExit(f"{len(refused)} streams refused: {refused[0]}")

    written = {owner: [] for owner in owners}  # owner -> [(item id, answer time or None), ...]
    warmed = asyncio.Event()

    async def write(owner):
        connection = await open_connection(port)

        async def create(timed):
            status, body = await call(connection, owner, "create_item", {"type": "Note"})
            if status != 200:
                raise SystemExit(f"create_item: {status} {body[:200]!r}")
            written[owner].append((json.loads(body).encode(), time.monotonic() if timed else None))

        for _ in range(3):
            await create(False)
            await asyncio.sleep(1.0)
        await warmed.wait()
        await asyncio.sleep(random.random())
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            await create(True)
            await asyncio.sleep(1.0)

    async def warm_up():
        while sum(len(w) for w in written.values()) < 3 * owner_count:
            await asyncio.sleep(0.1)
        await asyncio.sleep(2.0)
        warmed.set()

    asyncio.create_task(warm_up())
    await asyncio.gather(*(write(owner) for owner in owners))
    writes_ended = time.monotonic()

    # Every delivery on its way arrives, or the run ends without it after a minute.
    expected = sum(len(written[owner]) * streams_of[owner] for owner in owners)
    delivered = [0] * processes
    while sum(delivered) < expected and time.monotonic() - writes_ended < 60:
        for i, report in enumerate(reports):
            delivered[i] = await loop.run_in_executor(None, report.get)
    stop.set()
    arrivals = []
    for _ in readers:
        arrivals += await loop.run_in_executor(None, arrivals_out.get)
    for reader in readers:
        reader.join()

    delays = []
    for owner, got in arrivals:
        if [item for item, _ in got] != [item for item, _ in written[owner]]:
            raise SystemExit(f"a stream got {len(got)} of {len(written[owner])} changes, "
                             "or out of order")
        for (_, arrived), (_, answered) in zip(got, written[owner]):
            if answered is not None:
                delays.append(max(0.0, arrived - answered) * 1000)
    delays.sort()
    commits = sum(1 for w in written.values() for _, answered in w if answered is not None)
    total = connection_count * per_connection
    print(f"streams: {total} over {connection_count} HTTP/2 connections on {owner_count} owners, "
          f"{commits} commits in {seconds} s, {len(delays)} deliveries: "
          f"p50 {percentile(delays, 0.5):.2f} ms, p99 {percentile(delays, 0.99):.2f} ms, "
          f"max {delays[-1]:.2f} ms")
    with open(delays_file, "w") as out:
        out.write("\n".join(f"{d:.3f}" for d in delays))


if __name__ == "__main__":
    if sys.argv[1] == "wake":
        asyncio.run(wake(*(int(arg) for arg in sys.argv[2:7])))
    elif sys.argv[1] == "streams":
        asyncio.run(streams(*(int(arg) for arg in sys.argv[2:8]), sys.argv[8]))
    else:
        read(int(sys.argv[2]), int(sys.argv[3]))
