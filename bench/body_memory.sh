#!/bin/sh
# What unread request bodies make the server hold in memory (bench/body_memory_probe.py): heads
# announcing 5 MiB on HEADS HTTP/1.1 connections (default 500), 4 HTTP/2 connections with 100
# such streams each, and CLOSED connections (default 2000) served once and closed. Plain HTTP on
# loopback, with the server's default options and the descriptor limit raised for the clients.
#
# Usage: bench/body_memory.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
heads="${HEADS:-500}"
closed="${CLOSED:-2000}"

. "$root/bench/lib.sh"
build_server "$build" Release
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
port=$(free_port)
start_server "$build" "$port"
"$root/bench/body_memory_probe.py" "$port" "$server_pid" "$heads" "$closed"
