#!/bin/sh
# The change feed against the real server in plain-HTTP mode on loopback, QUARN_WORKER_THREADS=2,
# pinned to two processors (SERVER_CPUS, default 2,3; the clients run on two others):
#   - wake-up: WAITERS (default 1000) long polls on one owner and one writer, ROUNDS (default 20)
#     commits: the time from a commit's answer to every waiter's answer (p50, p99), and the
#     server's memory per waiting request;
#   - initial read: ITEMS (default 1,000,000) changes read from the beginning, changes/s;
#   - streams: STREAMS_PER_CONNECTION (default 100) streams on each of CONNECTIONS (default 100)
#     HTTP/2 connections, on OWNERS (default 100) owners, each with a writer committing about
#     once a second for DURATION seconds (default 30): the delivery delay (p50, p99), and its
#     distribution plotted in docs/change_streams.png; the clients on four processors.
# Prints one line for each (bench/changes.py does the measuring, with Debian's python3-h2).
#
# Usage: bench/changes.sh   (BUILD_DIR, default build-bench: built Release when missing)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${BUILD_DIR:-build-bench}"
export SERVER_CPUS="${SERVER_CPUS:-2,3}"
waiters="${WAITERS:-1000}"
rounds="${ROUNDS:-20}"
items="${ITEMS:-1000000}"
connections="${CONNECTIONS:-100}"
per_connection="${STREAMS_PER_CONNECTION:-100}"
owners="${OWNERS:-100}"
duration="${DURATION:-30}"

. "$root/bench/lib.sh"
build_server "$build" Release
ulimit -n 8192
client_cpus=$(client_cpus)
start_server "$build" "$(free_port)" QUARN_WORKER_THREADS=2
port=${base##*:}
# Debian's interpreter, which has the HTTP/2 module (python3-h2).
python=/usr/bin/python3
taskset -c "$(client_cpus 4)" $python "$root/bench/changes.py" wake "$port" "$server_pid" \
  "$waiters" "$rounds" 4
taskset -c "$client_cpus" $python "$root/bench/changes.py" read "$port" "$items"
# The waiters and the streams are read by four processes on four processors of their own, so
# that the client keeps up with the server.
taskset -c "$(client_cpus 4)" $python "$root/bench/changes.py" streams "$port" \
  "$connections" "$per_connection" "$owners" "$duration" 4 "$work/delays"

cat >"$work/plot.gp" <<EOF
set terminal pngcairo size 900,480 noenhanced
set output "$root/docs/change_streams.png"
set title "Delivery delay of $((connections * per_connection)) streams on $connections HTTP/2 connections, $owners owners writing"
set xlabel "delay from the writer's answer to the stream's event (ms, log scale)"
set ylabel "share of deliveries at most this late"
# Counted before the scale is logarithmic, which would leave out the deliveries of no delay.
stats "$work/delays" using 1 nooutput
set logscale x
set xrange [0.01:*]
set yrange [0:1]
set grid
set key off
plot "$work/delays" using (\$1 < 0.01 ? 0.01 : \$1):((\$0 + 1.0) / STATS_records) with lines lw 2
EOF
gnuplot "$work/plot.gp" && echo "plot: docs/change_streams.png"
