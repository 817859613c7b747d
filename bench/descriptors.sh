#!/bin/sh
# The server under a descriptor limit of 64 (ulimit -n 64, which it cannot raise): OWNERS
# (default 30) owners get CREATES (default 5) items each from 8 clients at once (curl, a new
# connection each), then every owner is read once with nothing else under way. Real keys, so
# that each new owner costs a derivation. Plain HTTP on loopback, pinned to SERVER_CPUS (default
# 2,3). Prints the creates that failed and the owners that could not be read afterwards.
#
# Usage: bench/descriptors.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"
owners="${OWNERS:-30}"
creates="${CREATES:-5}"

. "$root/bench/lib.sh"
build_server "$build" Release
ulimit -n 64
start_server "$build" "$(free_port)"

seq "$owners" | while read -r n; do
  echo "$(printf '%064x' "$n") $(openssl rand -hex 32)"
done >"$work/owners"
call() {  # call <owner> <key> <route> <payload>: prints the status
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    -d "{\"auth\":{\"type\":\"ClientAuth\",\"databaseKey\":\"$2\"},\"payload\":$4}" \
    "$base/v3/$1/$3"
}
export base
for _ in $(seq "$creates"); do cat "$work/owners"; done |
  xargs -P 8 -L 1 sh -c 'curl -s -o /dev/null -w "%{http_code}\n" -H "Content-Type: application/json" \
    -d "{\"auth\":{\"type\":\"ClientAuth\",\"databaseKey\":\"$1\"},\"payload\":{\"type\":\"Person\"}}" \
    "$base/v3/$0/create_item"' >"$work/creates"
while read -r owner key; do call "$owner" "$key" search '{}'; done <"$work/owners" >"$work/reads"
echo "creates failed: $(grep -vc '^200$' "$work/creates" || true) of $((owners * creates));" \
  "owners unreadable afterwards: $(grep -vc '^200$' "$work/reads" || true) of $owners"
