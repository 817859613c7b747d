#!/usr/bin/python3
"""For bench/backup.sh: takes one owner's backup over HTTP into a file while a client reads one
item with get_item again and again over a kept-alive connection, and samples the server's
resident memory every 20 ms; then runs the same client alone for as long. Prints the backup's MiB/s, the
server's peak resident memory during it, and the client's p50 and p99 in both runs.

Usage: backup_probe.py <host> <port> <owner> <key> <item id> <server pid> <archive path>
"""
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time

host, port, owner, key, item, pid, archive = sys.argv[1:8]
port = int(port)


def envelope(payload):
    return json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})


def connect():
    connection = http.client.HTTPConnection(host, port, timeout=600)
    connection.connect()
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def probe(stop):
    connection, body, latencies = connect(), envelope(item), []
    while not stop.is_set():
        began = time.perf_counter()
        connection.request("POST", f"/v3/{owner}/get_item", body,
                           {"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        assert answer.status == 200, answer.status
        latencies.append(time.perf_counter() - began)
    return latencies


def resident_kib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def percentile(latencies, p):
    ordered = sorted(latencies)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))] * 1000


def run_probe_while(work):
    stop, result = threading.Event(), {}
    thread = threading.Thread(target=lambda: result.update(latencies=probe(stop)))
    thread.start()
    work()
    stop.set()
    thread.join()
    return result["latencies"]


# In a process of its own (curl), so that the probe's timings are the server's alone.
def take_backup(sampled):
    fetch = subprocess.Popen(
        ["curl", "-sf", "-o", archive, "-H", "Content-Type: application/json",
         "--data-binary", "@-", f"http://{host}:{port}/v3/{owner}/backup"],
        stdin=subprocess.PIPE)
    fetch.stdin.write(envelope({}).encode())
    fetch.stdin.close()
    while fetch.poll() is None:
        sampled.append(resident_kib())
        time.sleep(0.02)
    assert fetch.returncode == 0, fetch.returncode
    return os.path.getsize(archive)


before = resident_kib()
sampled, outcome = [], {}
began = time.perf_counter()
during = run_probe_while(lambda: outcome.update(size=take_backup(sampled)))
seconds = time.perf_counter() - began
quiet = run_probe_while(lambda: time.sleep(seconds))
mib = outcome["size"] / (1 << 20)
print(f"backup: {mib:.0f} MiB in {seconds:.2f} s = {mib / seconds:.0f} MiB/s; server resident "
      f"{before / 1024:.0f} MiB before, {max(sampled) / 1024:.0f} MiB at most during "
      f"(+{(max(sampled) - before) / 1024:.0f} MiB)")
print(f"get_item during the backup: {len(during)} requests, p50 {percentile(during, 0.5):.2f} ms, "
      f"p99 {percentile(during, 0.99):.2f} ms")
print(f"get_item alone, as long:    {len(quiet)} requests, p50 {percentile(quiet, 0.5):.2f} ms, "
      f"p99 {percentile(quiet, 0.99):.2f} ms")
