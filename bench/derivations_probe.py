#!/usr/bin/python3
"""For bench/derivations.sh: the first request of a new owner while CLIENTS clients, all from
127.0.0.1, send wrong keys for another owner as fast as they are answered (a new key each time,
so that each costs a key derivation). The new owner's request comes from 127.0.0.2. Prints the
first request's time alone, then under the flood, and how many flood answers came meanwhile.

Usage: derivations_probe.py <port> <clients>
"""
import http.client
import json
import os
import socket
import sys
import threading
import time

port, clients = int(sys.argv[1]), int(sys.argv[2])


def envelope(key, payload):
    return json.dumps({"auth": {"type": "ClientAuth", "databaseKey": key}, "payload": payload})


def connect(source="127.0.0.1"):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600,
                                            source_address=(source, 0))
    connection.connect()
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def post(connection, owner, route, key, payload):
    connection.request("POST", f"/v3/{owner}/{route}", envelope(key, payload),
                       {"Content-Type": "application/json"})
    answer = connection.getresponse()
    answer.read()
    return answer.status


def first_request(source):
    owner, key = os.urandom(32).hex(), os.urandom(32).hex()
    connection = connect(source)
    began = time.perf_counter()
    status = post(connection, owner, "create_item", key, {"type": "Person"})
    assert status == 200, status
    return time.perf_counter() - began


flooded, right_key = os.urandom(32).hex(), os.urandom(32).hex()
assert post(connect(), flooded, "create_item", right_key, {"type": "Person"}) == 200
alone = first_request("127.0.0.2")

stop, answered = threading.Event(), [0]


def flood():
    connection = connect()
    while not stop.is_set():
        try:
            post(connection, flooded, "search", os.urandom(32).hex(), {})
            answered[0] += 1
        except (OSError, http.client.HTTPException):
            return


threads = [threading.Thread(target=flood, daemon=True) for _ in range(clients)]
for thread in threads:
    thread.start()
time.sleep(2)
before = answered[0]
flooded_first = first_request("127.0.0.2")
print(f"{clients} clients: first request alone {alone * 1000:.0f} ms, under the flood "
      f"{flooded_first * 1000:.0f} ms ({answered[0] - before} flood answers meanwhile)")
stop.set()
