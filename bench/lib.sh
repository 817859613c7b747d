# Shared by the HTTP benchmarks (sourced, not run): the server build, and one server in a
# temporary directory, stopped when the benchmark exits: in plain-HTTP mode, or in the default
# HTTPS mode with a self-signed certificate when SERVER_TLS=1; pinned to the processors
# $SERVER_CPUS (a taskset list) when that is set.
#
#   build_server <build dir> <build type>   configures the build there when it is not, and
#                                           brings the quarn target up to date
#   start_server <build dir> <port> [VAR=value ...]
#                                           starts it with QUARN_OWNER_HASHES=ANY, the given
#                                           environment and the options in $QUARN_ARGS, waits
#                                           for GET /version, and sets
#                                           $base, $work (its directory, removed at exit) and
#                                           $server_pid; with SERVER_DATA set, ./data
#                                           is that directory, which outlives the run;
#                                           with SERVER_DATA_COPY, a copy of that one
#   free_port                               prints a port that was free a moment ago
#   client_cpus [COUNT]                     prints COUNT (default two) processors this process
#                                           may use that are not in $SERVER_CPUS, for the load
#                                           tools
#   envelope                                wraps the JSON payload on standard input in the
#                                           envelope with $key as the database key
#   must_post <endpoint> <payload JSON>     posts it for $owner, its answer in $work/answer;
#                                           exits unless the status is 200
#   cpu_ticks [PID]                         the user + system time of PID (default the
#                                           server), in clock ticks

build_server() {
  [ -f "$1/build.ninja" ] || cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$2" >/dev/null
  # Always: a binary older than the tree would measure other code.
  ninja -C "$1" -j 4 quarn >/dev/null
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

client_cpus() {
  python3 -c "import os; cpus = sorted(os.sched_getaffinity(0) - set(map(int, '${SERVER_CPUS:-}'.split(',') if '${SERVER_CPUS:-}' else []))); print(','.join(map(str, cpus[:${1:-2}] or [0])))"
}

server_pid=
work=
envelope() {
  jq -c --arg key "$key" '{auth: {type: "ClientAuth", databaseKey: $key}, payload: .}'
}
must_post() {
  status=$(printf '%s' "$2" | envelope | curl -s -o "$work/answer" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data-binary @- "$base/v3/$owner/$1")
  [ "$status" = 200 ] || { echo "$1 failed: $status $(cat "$work/answer")" >&2; exit 1; }
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$server_pid}/stat"; }

stop_server() {
  if [ -n "${server_pid:-}" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
  [ -z "${work:-}" ] || rm -rf "$work"
  work=
}
trap stop_server EXIT

start_server() {
  server_build=$1
  server_port=$2
  shift 2
  work=$(mktemp -d)
  if [ -n "${SERVER_DATA:-}" ]; then
    mkdir -p "$SERVER_DATA"
    ln -s "$(cd "$SERVER_DATA" && pwd)" "$work/data"
  fi
  [ -z "${SERVER_DATA_COPY:-}" ] || cp -a "$SERVER_DATA_COPY" "$work/data"
  server_mode=--non-tls
  base="http://127.0.0.1:$server_port"
  if [ "${SERVER_TLS:-}" = 1 ]; then
    (cd "$work" && "$root/scripts/dev-certificate" >/dev/null)
    server_mode="-c data/certs/quarn.crt -k data/certs/quarn.key"
    base="https://127.0.0.1:$server_port"
  fi
  pin=
  [ -z "${SERVER_CPUS:-}" ] || pin="taskset -c $SERVER_CPUS"
  # shellcheck disable=SC2086
  (cd "$work" && exec env QUARN_OWNER_HASHES=ANY "$@" $pin "$server_build/quarn" $server_mode \
    --port "$server_port" ${QUARN_ARGS:-} 2>>"$work/server.log") &
  server_pid=$!
  i=0
  until curl -kfs "$base/version" >/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
    sleep 0.1
  done
}
