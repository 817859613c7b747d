#!/bin/sh
# Backup and restore of one large owner against the real server in plain-HTTP mode: the owner of
# bench/search.sh (900,000 contacts and 100,000 notes of about 500 characters, full-text indexed,
# seeded by bench/search_seed.py) with FILES stored files of FILE_MIB MiB each (64 of 16 MiB, 1 GiB,
# by default). Prints
#   1. the backup over HTTP (bench/backup_probe.py): MiB/s, the server's peak resident memory,
#      and the p50 and p99 of a client reading one item with get_item during the backup against
#      the same client alone for as long;
#   2. `quarn restore` of that archive into another data directory: MiB/s and peak memory.
# The server runs pinned to SERVER_CPUS (default 0,1,2,3), the clients on other processors.
#
# Usage: bench/backup.sh   (BUILD_DIR, default build-bench, Release; CONTACTS, NOTES, FILES,
# FILE_MIB; PORT, default a free one)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
owner=00000000000000000000000000000000000000000000000000000000000000c6
key=0000000000000000000000000000000000000000000000000000000000000004
export SERVER_CPUS="${SERVER_CPUS:-0,1,2,3}"

. "$root/bench/lib.sh"
build_server "$build" Release
port="${PORT:-$(free_port)}"
start_server "$build" "$port"

envelope_of() {
  jq -cn --arg key "$key" --argjson payload "$1" \
    '{auth: {type: "ClientAuth", databaseKey: $key}, payload: $payload}'
}
post() {
  envelope_of "$2" | curl -sf -H 'Content-Type: application/json' --data-binary @- \
    "$base/v3/$owner/$1"
}

seed_started=$(date +%s)
/usr/bin/python3 "$root/bench/search_seed.py" "$base" "$owner" "$key" "${CONTACTS:-900000}" \
  "${NOTES:-100000}" 300
i=0
while [ "$i" -lt "${FILES:-64}" ]; do
  head -c "$((${FILE_MIB:-16} << 20))" /dev/urandom >"$work/file"
  digest=$(sha256sum "$work/file" | cut -c1-64)
  post create_item "{\"type\": \"File\", \"sha256\": \"$digest\"}" >/dev/null
  curl -sf --data-binary @"$work/file" "$base/v3/$owner/upload_file/$key/$digest" >/dev/null
  i=$((i + 1))
done
rm -f "$work/file"
probe=$(post create_item '{"type": "Contact", "email": "probe@example.org"}' | jq -r .)
echo "seeded in $(($(date +%s) - seed_started)) s; database $(du -sm "$work/data/db" | cut -f1) MiB, files $(du -sm "$work/data/files" | cut -f1) MiB"

echo "quarn, server on processors $SERVER_CPUS, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$(client_cpus 2)" /usr/bin/python3 "$root/bench/backup_probe.py" 127.0.0.1 "$port" \
  "$owner" "$key" "$probe" "$server_pid" "$work/owner.tar"

mkdir -p "$work/restored"
printf '%s\n' "$key" >"$work/key"
archive_mib=$(du -m "$work/owner.tar" | cut -f1)
started=$(date +%s.%N)
(cd "$work/restored" && taskset -c "$SERVER_CPUS" /usr/bin/time -f '%M' -o "$work/restore.mem" \
  "$build/quarn" restore --owner "$owner" --from "$work/owner.tar" --key-file "$work/key" 2>/dev/null)
ended=$(date +%s.%N)
awk -v mib="$archive_mib" -v a="$started" -v b="$ended" -v kib="$(tail -1 "$work/restore.mem")" \
  'BEGIN {printf "restore: %d MiB in %.2f s = %.0f MiB/s; peak resident %.0f MiB\n", mib, b - a, mib / (b - a), kib / 1024}'
