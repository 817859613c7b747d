#!/bin/sh
# The server on two processors, everything in one run: the real server in plain-HTTP mode on
# loopback with its default threads (QUARN_WORKER_THREADS unset, so sized from the processors it
# is pinned to, SERVER_CPUS, default 0,1), and beside it, on the same processors, Debian's nginx
# answering `return 200` from a private configuration in a temporary directory, what an HTTP/1.1
# server can answer here at all. wrk on LOAD_CPUS (default 2,3), -t2, keep-alive, the same settings
# for every step. Each round (ROUNDS, default 3) runs every step once, in this order:
#   GET /version (the transport alone) and nginx, 64 connections;
#   get_item of one Person of an owner with 4 declared properties, then of one with 204;
#   search answering 100 items; create_item on one owner, 16 and 64 connections;
#   get_item over OWNERS owners in turn (default 1,000) on a second server with --db-max-open 8
#   (and --db-idle-seconds 600, below), 16 connections, beside get_item of one owner on it;
#   bench_item_store's BM_GetItemOnOpenConnection on the first server processor, the
#   in-process cost to set beside the server's CPU per get_item (/proc/<pid>/stat, utime +
#   stime over the step).
# Every step but the first get_item of round 1 (the first load on a fresh server, reported as
# "get_item first run") gets a 1 s warm-up first. Prints a table and the ratios per round,
# writes the figures to $OUT/pinned_suite.csv (OUT default: the build directory) and draws
# docs/performance/two_cores.svg (PLOT) from them.
# The OWNERS databases are made once by a server on SEED_CPUS (default 10-14) and kept under
# the build directory for later runs; the measured server still derives each page key once.
#
# Usage: bench/pinned_suite.sh   (BUILD_DIR, default build-bench, Release with the in-process
# benchmarks; DURATION, default 5s)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-0,1}"
load_cpus="${LOAD_CPUS:-2,3}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-3}"
owners="${OWNERS:-1000}"
out="${OUT:-$build}"
plot="${PLOT:-$root/docs/performance/two_cores.svg}"
key=0000000000000000000000000000000000000000000000000000000000000002
body_of() { printf '{"auth":{"type":"ClientAuth","databaseKey":"%s"},"payload":%s}' "$key" "$1"; }

. "$root/bench/lib.sh"
[ -f "$build/build.ninja" ] ||
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON >/dev/null
build_server "$build" Release
ninja -C "$build" -j 4 bench_item_store >/dev/null
for tool in wrk nginx jq gnuplot; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps)" >&2; exit 1; }
done
# On the disk of the build: the system's temporary directory syncs several times slower here.
mkdir -p "$build/bench-tmp"
export TMPDIR="${TMPDIR:-$build/bench-tmp}"
ticks=$(getconf CLK_TCK)
csv="$out/pinned_suite.csv"

must_post_to() {  # must_post_to <base> <owner> <endpoint> <payload JSON>: the answer
  body_of "$4" | curl -sf -H 'Content-Type: application/json' --data-binary @- "$1/v3/$2/$3" ||
    { echo "$3 for $2 failed" >&2; exit 1; }
}
owner_paths() {  # owner_paths <endpoint>: the path of every one of the OWNERS owners
  seq "$owners" | while read -r n; do printf '/v3/%064x/%s ' "$((0x10000 + n))" "$1"; done
}
# Every owner asked once, eight at a time: each first request of an owner derives its key.
touch_owners() {  # touch_owners <base> <endpoint> <payload JSON>
  for path in $(owner_paths "$2"); do echo "$path"; done |
    xargs -P 8 -I{} curl -sf -o /dev/null -H 'Content-Type: application/json' \
      -d "$(body_of "$3")" "$1{}"
}

# The OWNERS databases, each with one Person, made once (a derivation each) off the measured
# processors.
owners_data="$build/bench-tmp/owners-$owners"
if [ ! -d "$owners_data" ]; then
  SERVER_CPUS="${SEED_CPUS:-10-14}" start_server "$build" "$(free_port)"
  touch_owners "$base" create_item '{"type":"Person","id":"person"}'
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  mv "$work/data" "$owners_data.part" && mv "$owners_data.part" "$owners_data"
  rm -rf "$work"
  server_pid=
  work=
fi

# nginx, its files in a directory of its own; two workers, one per processor. Connections kept
# alive for as many requests as quarn keeps them (nginx's default closes one every 1,000).
nginx_dir=$(mktemp -d)
nginx_port=$(free_port)
cat >"$nginx_dir/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  server { listen 127.0.0.1:$nginx_port; location / { return 200; } }
}
EOF
taskset -c "$SERVER_CPUS" nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" &
nginx_pid=$!
many_pid=
many_work=
trap 'stop_server; kill $nginx_pid $many_pid 2>/dev/null || true; rm -rf "$nginx_dir" "$many_work"' EXIT

# The second server: the OWNERS owners with at most 8 databases open. Their page keys held for
# 10 minutes rather than the default minute: deriving them all takes minutes on its one
# derivation thread, and a key let go before its owner's turn comes would be derived again.
QUARN_ARGS="--db-max-open 8 --db-idle-seconds 600" SERVER_DATA_COPY="$owners_data" \
  start_server "$build" "$(free_port)"
many_pid=$server_pid
many_work=$work
many_base=$base
server_pid=
work=
touch_owners "$many_base" get_item '"person"'

# The first server and its owners: 0a00 (4 declared properties), 0a01 (204), 0a02 (100 Notes), 0a03
# (the writes).
start_server "$build" "$(free_port)"
declare_people() {  # declare_people <owner> <count>
  must_post_to "$base" "$1" bulk "$(jq -cn --argjson n "$2" '{createItems: [range($n) |
    {type: "ItemPropertySchema", itemType: "Person", propertyName: "p\(.)", valueType: "Text"}]}')" \
    >/dev/null
}
declare_people 0a00 4
declare_people 0a01 204
declare_people 0a03 1
for owner in 0a00 0a01; do
  must_post_to "$base" "$owner" create_item '{"type":"Person","id":"person","p0":"a","p1":"b","p2":"c","p3":"d"}' >/dev/null
done
must_post_to "$base" 0a02 bulk "$(jq -cn '{createItems: [range(100) | {type: "Note"}]}')" >/dev/null
[ "$(must_post_to "$base" 0a02 search '{"type":"Note"}' | jq length)" = 100 ] ||
  { echo "the search does not answer 100 items" >&2; exit 1; }
until curl -sf "http://127.0.0.1:$nginx_port/" >/dev/null; do sleep 0.1; done


# step <name> <connections> <pid or -> <base> <payload JSON or -> <path>...: one wrk run (GET
# without a payload), after a 1 s warm-up unless $cold is set; appends a line to the CSV.
step() {
  name=$1 connections=$2 pid=$3 url=$4 payload=$5
  shift 5
  unset QUARN_BENCH_BODY
  [ "$payload" = - ] || export QUARN_BENCH_BODY="$(body_of "$payload")"
  export QUARN_BENCH_PATHS="$*"
  [ -n "${cold:-}" ] || taskset -c "$load_cpus" wrk -t2 -c"$connections" -d1s \
    -s "$root/bench/items_http.lua" "$url" >/dev/null
  [ "$pid" = - ] || before=$(cpu_ticks "$pid")
  taskset -c "$load_cpus" wrk -t2 -c"$connections" -d"$duration" --timeout 10s --latency \
    -s "$root/bench/items_http.lua" "$url" >"$TMPDIR/pinned_suite.wrk"
  cpu=
  [ "$pid" = - ] || cpu=$(($(cpu_ticks "$pid") - before))
  grep '^result ' "$TMPDIR/pinned_suite.wrk" | awk -v round="$round" -v name="$name" \
    -v c="$connections" -v cpu="$cpu" -v hz="$ticks" '{
      for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
      per = cpu == "" ? "" : sprintf("%.1f", cpu * 1e6 / hz / f["requests"])
      printf "%s,%s,%s,%.0f,%s,%s,%s,%s,%s\n", round, name, c, f["rps"], f["p50_ms"], f["p99_ms"],
        f["max_ms"], f["non200"] + f["timeouts"] + f["socket_errors"], per
    }' >>"$csv"
}

# The in-process get_item: one thread on the first server processor, CPU time per operation.
in_process() {
  taskset -c "${SERVER_CPUS%%[,-]*}" env QUARN_TEST_TMP="$TMPDIR" "$build/bench_item_store" \
    --benchmark_filter='BM_GetItemOnOpenConnection$' --benchmark_min_time=2 \
    --benchmark_format=csv 2>/dev/null | awk -F, -v round="$round" '/^"BM_GetItemOnOpenConnection"/ {
      printf "%s,get_item in-process,1,%.0f,,,,0,%.1f\n", round, 1e6 / $4, $4
    }' >>"$csv"
}

echo "round,step,connections,requests_per_s,p50_ms,p99_ms,max_ms,failed,server_cpu_us_per_request" >"$csv"
one_owner=/v3/0a00/get_item
for round in $(seq "$rounds"); do
  cold=1
  [ "$round" != 1 ] || step "get_item first run" 64 "$server_pid" "$base" '"person"' "$one_owner"
  cold=
  step "GET /version" 64 "$server_pid" "$base" - /version
  step "nginx return 200" 64 - "http://127.0.0.1:$nginx_port" - /
  step "get_item" 64 "$server_pid" "$base" '"person"' "$one_owner"
  step "get_item 204 declared" 64 "$server_pid" "$base" '"person"' /v3/0a01/get_item
  step "search 100 items" 64 "$server_pid" "$base" '{"type":"Note"}' /v3/0a02/search
  step "create_item one owner" 16 "$server_pid" "$base" '{"type":"Person","p0":"Ada"}' /v3/0a03/create_item
  step "create_item one owner" 64 "$server_pid" "$base" '{"type":"Person","p0":"Ada"}' /v3/0a03/create_item
  step "get_item one owner max-open 8" 16 "$many_pid" "$many_base" '"person"' \
    "$(owner_paths get_item | cut -d' ' -f1)"
  # shellcheck disable=SC2046
  step "get_item $owners owners max-open 8" 16 "$many_pid" "$many_base" '"person"' \
    $(owner_paths get_item)
  in_process
done
threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")

echo "quarn $("$build/quarn" -V | head -n 1), server and nginx on processors $SERVER_CPUS ($threads server threads), wrk -t2 on $load_cpus, $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| step | connections | round | requests/s | p50 | p99 | max | failed | server CPU per request |"
echo "|---|---|---|---|---|---|---|---|---|"
# One row per step and round, the steps in the order they ran.
awk -F, 'NR > 1 {
    id = $2 SUBSEP $3
    if (!(id in rows)) order[++count] = id
    rows[id] = rows[id] sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $1, $4,
      $5 == "" ? "" : $5 " ms", $6 == "" ? "" : $6 " ms", $7 == "" ? "" : $7 " ms", $8,
      $9 == "" ? "" : $9 " us")
  }
  END { for (i = 1; i <= count; i++) printf "%s", rows[order[i]] }' "$csv"
echo
echo "| round | get_item / GET /version | get_item / nginx | get_item p99 | server CPU / in-process | 204 / 4 declared | $owners owners / one owner |"
echo "|---|---|---|---|---|---|---|"
awk -F, -v many="get_item $owners owners max-open 8" 'NR > 1 {
    rps[$1, $2, $3] = $4; p99[$1, $2, $3] = $6; cpu[$1, $2, $3] = $9; if ($1 > n) n = $1
  }
  END {
    for (r = 1; r <= n; r++) {
      g = rps[r, "get_item", 64]
      printf "| %d | %.2f | %.2f | %s ms | %.2f | %.2f | %.3f |\n", r, g / rps[r, "GET /version", 64],
        g / rps[r, "nginx return 200", 64], p99[r, "get_item", 64],
        cpu[r, "get_item", 64] / cpu[r, "get_item in-process", 1],
        rps[r, "get_item 204 declared", 64] / g, rps[r, many, 16] / rps[r, "get_item one owner max-open 8", 16]
    }
  }' "$csv"
echo "figures: $csv"

# requests/s of every step, one bar per round.
mkdir -p "$(dirname "$plot")"
awk -F, 'NR > 1 && $2 != "get_item first run" {
    label = $2 " (" $3 ")"
    if (!(label in seen)) { seen[label] = ++count; order[count] = label }
    value[label, $1] = $4; if ($1 > n) n = $1
  }
  END { for (i = 1; i <= count; i++) { printf "\"%s\"", order[i]
    for (r = 1; r <= n; r++) printf "\t%s", value[order[i], r]; printf "\n" } }' "$csv" \
  >"$TMPDIR/pinned_suite.dat"
gnuplot <<EOF
set terminal svg size 960,540 noenhanced font "sans,11" background rgb "white"
set output "$plot"
set title "Two server processors ($SERVER_CPUS), wrk on $load_cpus: requests/s of each step, $rounds rounds"
set ylabel "requests/s (log scale)"
set logscale y
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -35 font ",9"
set bmargin 10
set key top right
set datafile separator "\t"
plot for [r = 1:$rounds] "$TMPDIR/pinned_suite.dat" using (column(r + 1)):xtic(1) title sprintf("round %d", r)
EOF
echo "plot: $plot"
