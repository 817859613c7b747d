#!/bin/sh
# The change feed against the real server in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2,
# pinned to two processors (SERVER_CPUS, default 2,3; the clients run on two others):
#   - wake-up: WAITERS (default 1000) long polls on one owner and one writer, ROUNDS (default 20)
#     commits: the time from a commit's answer to every waiter's answer (p50, p99), and the
#     server's memory per waiting request;
#   - initial read: ITEMS (default 1,000,000) changes read from the beginning, changes/s.
# Prints one line for each (bench/changes.py does the measuring).
#
# Usage: bench/changes.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"
waiters="${WAITERS:-1000}"
rounds="${ROUNDS:-20}"
items="${ITEMS:-1000000}"

. "$root/bench/lib.sh"
build_server "$build" Release
ulimit -n 8192
client_cpus=$(client_cpus)
start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2
port=${base##*:}
taskset -c "$client_cpus" python3 "$root/bench/changes.py" wake "$port" "$server_pid" "$waiters" "$rounds"
taskset -c "$client_cpus" python3 "$root/bench/changes.py" read "$port" "$items"
