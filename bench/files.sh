#!/bin/sh
# Stored files against the real server in plain-HTTP mode, over loopback: a 500 MiB upload and
# its download, over HTTP/1.1 (curl) and h2c (curl --http2-prior-knowledge), each with a File
# item declared first on a fresh owner. For every step: the wall time (curl's time_total), the
# throughput in MiB/s and the server's peak resident memory (VmHWM) during the step, which is
# reset to the current size before it (/proc/<pid>/clear_refs, so run as root or as the
# server's user). Then the in-process ceiling: libsodium's one-shot XChaCha20-Poly1305 over the
# same 500 MiB, and the store's own piece-by-piece path (bench_file_cipher, built optimised in
# build-bench).
#
# Usage: bench/files.sh   (BUILD_DIR, default build: the quarn target is built there,
# RelWithDebInfo, when missing; SIZE_MIB, default 500; PORT, default a free one)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build}"
size_mib="${SIZE_MIB:-500}"
key=0000000000000000000000000000000000000000000000000000000000000002

. "$root/bench/lib.sh"
build_server "$build" RelWithDebInfo
start_server "$build" "${PORT:-$(free_port)}"

content="$work/content"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$content"
digest=$(sha256sum "$content" | cut -d' ' -f1)

envelope_of() {
  printf '{"auth":{"type":"ClientAuth","databaseKey":"%s"},"payload":%s}' "$key" "$1"
}
peak_kib() {
  awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status"
}
reset_peak() {
  echo 5 >"/proc/$server_pid/clear_refs"
}
# step <label> <curl arguments...>: one transfer, its figures as a table row.
step() {
  label=$1
  shift
  reset_peak
  result=$(curl -s -o "$work/answer" -w '%{http_code} %{time_total}' "$@")
  status=${result% *}
  seconds=${result#* }
  [ "$status" = 200 ] || { echo "$label failed: $status $(head -c 200 "$work/answer")" >&2; exit 1; }
  awk -v label="$label" -v s="$seconds" -v mib="$size_mib" -v kib="$(peak_kib)" \
    'BEGIN {printf "| %s | %.2f s | %.0f MiB/s | %.1f MiB |\n", label, s, mib / s, kib / 1024}'
}

echo "Quarn $(curl -s "$base/version"), $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)."
echo
echo "| step | time | throughput | server VmHWM |"
echo "|---|---|---|---|"
for transport in h1 h2c; do
  owner=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  flag=--http1.1
  [ "$transport" = h2c ] && flag=--http2-prior-knowledge
  curl -s -o /dev/null -H 'Content-Type: application/json' \
    -d "$(envelope_of "{\"type\":\"File\",\"sha256\":\"$digest\"}")" "$base/v3/$owner/create_item"
  step "upload, $transport" "$flag" -H 'Expect:' --data-binary "@$content" \
    "$base/v3/$owner/upload_file/$key/$digest"
  step "download, $transport" "$flag" -H 'Content-Type: application/json' \
    -d "$(envelope_of "{\"sha256\":\"$digest\"}")" "$base/v3/$owner/get_file"
  cmp -s "$content" "$work/answer" || { echo "download $transport differs" >&2; exit 1; }
done
rm -f "$content" "$work/answer"

bench_build="$root/build-bench"
cmake -S "$root" -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON >/dev/null
ninja -C "$bench_build" -j 4 bench_file_cipher >/dev/null
echo
QUARN_TEST_TMP="$work" "$bench_build/bench_file_cipher" 2>/dev/null
