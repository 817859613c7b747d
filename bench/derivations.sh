#!/bin/sh
# A new owner's first request while CLIENTS_LIST (default "50 200") clients from one address
# send wrong keys, each a key derivation (bench/derivations_probe.py), against the real server
# in plain-HTTP mode on loopback, pinned to SERVER_CPUS (default 2,3: one derivation thread), the
# probe on two other processors; a new server for each count. Prints one line per count.
#
# Usage: bench/derivations.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"

. "$root/bench/lib.sh"
build_server "$build" Release
cpus=$(client_cpus)
for clients in ${CLIENTS_LIST:-50 200}; do
  start_server "$build" "$(free_port)"
  taskset -c "$cpus" python3 "$root/bench/derivations_probe.py" "$server_port" "$clients"
  stop_server
done
