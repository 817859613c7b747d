#!/usr/bin/python3
"""For bench/body_memory.sh: what unread request bodies make the server hold. Three probes, each
from a fresh baseline, sampling the server's resident and locked memory (VmRSS, VmLck) once the
heads have been taken:

  heads    HEADS HTTP/1.1 connections each send the head of a create_item announcing
           5 MiB, and no body;
  streams  4 HTTP/2 connections open 100 streams each with such a head, and no body;
  closed   CLOSED HTTP/1.1 connections are open at once, each serves one small request,
           and all are closed: what stays afterwards.

Usage: body_memory_probe.py <port> <server pid> <heads> <closed>
"""
import json
import socket
import sys
import time

import h2.config
import h2.connection

port, pid = int(sys.argv[1]), sys.argv[2]
heads_count, closed_count = int(sys.argv[3]), int(sys.argv[4])
KEY = "0000000000000000000000000000000000000000000000000000000000000001"
ANNOUNCED = 5 * 1024 * 1024


def memory_mib():
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmLck"):
                fields[name] = int(value.split()[0]) / 1024
    return fields["VmRSS"], fields["VmLck"]


def settle():
    time.sleep(2)
    return memory_mib()


def head(owner, length):
    return (f"POST /v3/{owner}/create_item HTTP/1.1\r\nHost: quarn\r\n"
            f"Content-Type: application/json\r\nContent-Length: {length}\r\n\r\n").encode()


def connect():
    connection = socket.create_connection(("127.0.0.1", port))
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def report(name, before, after):
    print(f"{name:8} resident {before[0]:7.1f} -> {after[0]:7.1f} MiB (+{after[0] - before[0]:.1f})"
          f"   locked {before[1]:7.1f} -> {after[1]:7.1f} MiB (+{after[1] - before[1]:.1f})")


def heads():
    before = settle()
    held = []
    for _ in range(heads_count):
        connection = connect()
        connection.sendall(head("b0d1", ANNOUNCED))
        held.append(connection)
    report("heads", before, settle())
    for connection in held:
        connection.close()


def streams():
    before = settle()
    held = []
    for _ in range(4):
        connection = connect()
        h2c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        h2c.initiate_connection()
        for stream in range(100):
            h2c.send_headers(2 * stream + 1, [
                (":method", "POST"), (":scheme", "http"), (":authority", "quarn"),
                (":path", "/v3/b0d1/create_item"), ("content-type", "application/json"),
                ("content-length", str(ANNOUNCED))])
        connection.sendall(h2c.data_to_send())
        held.append(connection)
    report("streams", before, settle())
    for connection in held:
        connection.close()


def closed():
    before = settle()
    body = json.dumps({"auth": {"type": "ClientAuth", "databaseKey": KEY},
                       "payload": {"type": "Note"}}).encode()
    held = [connect() for _ in range(closed_count)]
    for connection in held:
        connection.sendall(head("b0d1", len(body)) + body)
    for connection in held:
        connection.recv(65536)
        connection.close()
    report("closed", before, settle())


heads()
streams()
closed()
