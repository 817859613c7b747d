#!/bin/sh
# Warm owner connections on and off (--db-idle-seconds 0), side by side, against the real server
# in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2 (THREADS):
#   get_item of one Person, search answering 100 items, create_item on one owner, create_item
#   spread over 16 owners; each with wrk (keep-alive HTTP/1.1) and h2load (h2c);
#   then, warm connections on only: get_item while a second client creates items for a new owner
#   four times a second, and the server's memory with --db-max-open (MAX_OPEN, default 256)
#   idle connections open.
# Prints one line per step and writes a gnuplot data file and the plot docs/warm_connections.png
# (requests/s of each step, on and off).
#
# Usage: bench/warm_connections.sh   (BUILD_DIR, default build-bench: built Release when
# missing; DURATION, default 10s; CONNECTIONS, default 64; THREADS, default 2)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
max_open="${MAX_OPEN:-256}"
key=0000000000000000000000000000000000000000000000000000000000000002
owner=00000000000000000000000000000000000000000000000000000000000000bf

. "$root/bench/lib.sh"
build_server "$build" Release
for tool in wrk h2load jq gnuplot; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
plot_data=$(mktemp)
trap 'stop_server; rm -f "$plot_data"' EXIT

must_post_of() {  # must_post_of <owner> <endpoint> <payload JSON>
  status=$(printf '%s' "$3" | envelope | curl -s -o "$work/answer" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data-binary @- "$base/v3/$1/$2")
  [ "$status" = 200 ] || { echo "$2 failed: $status $(cat "$work/answer")" >&2; exit 1; }
}
owner_n() { printf '%064x' "$((0x1000 + $1))"; }

# wrk_step <name> <payload JSON> <path>...: wrk over keep-alive HTTP/1.1, the paths in turn.
wrk_step() {
  name=$1
  body=$(printf '%s' "$2" | envelope)
  shift 2
  # With warm connections on, a first short run opens the connections the step will reuse: the
  # figures are those of the steady state, not of the first derivations.
  if [ "$mode" = on ]; then
    QUARN_BENCH_PATHS="$*" QUARN_BENCH_BODY="$body" wrk -t2 -c"$wrk_connections" -d2s \
      -s "$root/bench/items_http.lua" "$base" >/dev/null
  fi
  QUARN_BENCH_PATHS="$*" QUARN_BENCH_BODY="$body" \
    wrk -t2 -c"$wrk_connections" -d"$duration" --timeout 10s --latency \
    -s "$root/bench/items_http.lua" "$base" >"$work/wrk.txt"
  line=$(grep '^result ' "$work/wrk.txt")
  rps=$(printf '%s\n' "$line" | sed -n 's/.* rps=\([0-9.]*\).*/\1/p')
  p50=$(printf '%s\n' "$line" | sed -n 's/.* p50_ms=\([0-9.]*\).*/\1/p')
  p99=$(printf '%s\n' "$line" | sed -n 's/.* p99_ms=\([0-9.]*\).*/\1/p')
  bad=$(printf '%s\n' "$line" | sed -n 's/.* non200=\([0-9]*\).*/\1/p')
  report "$name, HTTP/1.1" "$rps" "${p50}ms" "${p99}ms" "$bad"
}

# h2_step <name> <payload JSON> <path>...: h2load over h2c, the paths in turn.
h2_step() {
  name=$1
  printf '%s' "$2" | envelope >"$work/h2body.json"
  shift 2
  : >"$work/uris"
  for path in "$@"; do echo "$base$path" >>"$work/uris"; done
  h2load -D "${duration%s}" -c "$wrk_connections" -m 1 -t 2 -d "$work/h2body.json" \
    -H 'content-type: application/json' --log-file="$work/h2.log" -i "$work/uris" \
    >"$work/h2.txt" 2>&1 || true
  rps=$(awk '/^finished in/ {print $4}' "$work/h2.txt")
  bad=$(awk '/^status codes:/ {print $5 + $7 + $9}' "$work/h2.txt")
  # The log has one line per request: start, status, microseconds to the end of the answer.
  cut -f3 "$work/h2.log" | sort -n >"$work/h2.sorted"
  p50=$(awk '{a[NR] = $1} END {printf "%.2f", a[int(NR * 0.50) + 1] / 1000}' "$work/h2.sorted")
  p99=$(awk '{a[NR] = $1} END {printf "%.2f", a[int(NR * 0.99) + 1] / 1000}' "$work/h2.sorted")
  report "$name, h2c" "$rps" "${p50}ms" "${p99}ms" "$bad"
}

report() {  # report <step> <rps> <p50> <p99> <non-2xx>
  printf '| %s | %s | %s | %s | %s | %s |\n' "$mode" "$1" "$2" "$3" "$4" "$5"
  printf '%s\t%s\t%s\n' "$1" "$mode" "$2" >>"$plot_data"
}

echo "quarn $("$build/quarn" -V | head -n 1), $threads worker threads, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| warm | step | requests/s | p50 | p99 | not 2xx |"
echo "|---|---|---|---|---|---|"

for mode in on off; do
  if [ "$mode" = on ]; then idle=60; else idle=0; fi
  QUARN_ARGS="--db-idle-seconds $idle" start_server "$build" "$(free_port)" QUARN_WORKER_THREADS="$threads"

  must_post_of "$owner" create_item '{"type": "ItemPropertySchema", "itemType": "Person", "propertyName": "name", "valueType": "Text"}'
  must_post_of "$owner" create_item '{"type": "Person", "id": "bench-person-1", "name": "Ada"}'
  must_post_of "$owner" bulk "$(jq -cn '{createItems: [range(100) | {type: "Note"}]}')"
  i=0
  while [ "$i" -lt 16 ]; do must_post_of "$(owner_n "$i")" create_item '{"type": "Person"}'; i=$((i + 1)); done
  sixteen=$(i=0; while [ "$i" -lt 16 ]; do printf '/v3/%s/create_item ' "$(owner_n "$i")"; i=$((i + 1)); done)

  wrk_connections=$connections
  wrk_step get_item '"bench-person-1"' "/v3/$owner/get_item"
  h2_step get_item '"bench-person-1"' "/v3/$owner/get_item"
  wrk_step "search, 100 items" '{"type": "Note"}' "/v3/$owner/search"
  h2_step "search, 100 items" '{"type": "Note"}' "/v3/$owner/search"
  wrk_connections=16
  wrk_step "create_item, one owner" '{"type": "Person", "name": "Ada"}' "/v3/$owner/create_item"
  h2_step "create_item, one owner" '{"type": "Person", "name": "Ada"}' "/v3/$owner/create_item"
  # shellcheck disable=SC2086
  wrk_step "create_item, 16 owners" '{"type": "Person"}' $sixteen
  # shellcheck disable=SC2086
  h2_step "create_item, 16 owners" '{"type": "Person"}' $sixteen

  if [ "$mode" = on ]; then
    # New owners arrive four times a second while get_item runs warm.
    (n=0; while :; do
       printf '%s' '{"type": "Person"}' | envelope | curl -s -o /dev/null \
         -H 'Content-Type: application/json' --data-binary @- \
         "$base/v3/$(printf '%064x' "$((0x9000 + n))")/create_item" &
       n=$((n + 1)); sleep 0.25
     done) &
    arrivals=$!
    wrk_connections=$connections
    wrk_step "get_item while 4 new owners/s arrive" '"bench-person-1"' "/v3/$owner/get_item"
    kill "$arrivals" 2>/dev/null || true
    wait "$arrivals" 2>/dev/null || true
  fi
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done

# Memory: a fresh server, then one request for each of MAX_OPEN owners (each keeps its connection).
QUARN_ARGS="--db-max-open $max_open" start_server "$build" "$(free_port)" QUARN_WORKER_THREADS="$threads"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss)
seq 0 $((max_open - 1)) | xargs -P 16 -I{} sh -c '
  printf "%s" "{\"auth\":{\"type\":\"ClientAuth\",\"databaseKey\":\"'"$key"'\"},\"payload\":{\"type\":\"Person\"}}" |
  curl -s -o /dev/null -H "Content-Type: application/json" --data-binary @- \
    "'"$base"'/v3/$(printf "%064x" $((0x5000 + {})))/create_item"'
after=$(rss)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status")
echo "memory: $max_open idle connections: VmRSS $before KiB before, $after KiB after ($(( (after - before) / max_open )) KiB per connection), VmHWM $hwm KiB"

cat >"$work/plot.gp" <<EOF
set terminal pngcairo size 900,480 noenhanced
set output "$root/docs/warm_connections.png"
set title "Warm owner connections on and off ($threads worker threads, loopback)"
set ylabel "requests/s (log scale)"
set logscale y
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -30 font ",8"
set key top right
set datafile separator "\t"
plot "< awk -F'\t' '\$2 == \"on\" && !/while/' $plot_data" using 3:xtic(1) title "warm on", \
     "< awk -F'\t' '\$2 == \"off\"' $plot_data" using 3 title "warm off"
EOF
gnuplot "$work/plot.gp" && echo "plot: docs/warm_connections.png"
