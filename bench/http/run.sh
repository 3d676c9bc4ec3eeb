#!/usr/bin/env bash
# HTTP publishing and event streams beside WebSocket on the same cores: a
# Release server on SERVER_CPUS (default 0-3, --threads as many), the load
# tool (http_bench.cpp, built here) on CLIENT_CPUS (default 4-11). Prints one
# line per run: what was done per second and the server's CPU per second.
#
#   bench/http/run.sh                 # every run below
#   DURATION=10 bench/http/run.sh
#   RUNS=fanout RATES="30000 60000" bench/http/run.sh   # fanout100 only, at these rates
#   DEPTH=64 RUNS=publish bench/http/run.sh              # publishing, 64 pipelined requests in flight
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
server=${SERVER:-$root/build-bench/quivane}
server_cpus=${SERVER_CPUS:-0-3}
client_cpus=${CLIENT_CPUS:-4-11}
duration=${DURATION:-5}
threads=$(( $(taskset -c "$server_cpus" nproc) ))
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -pthread "$here/http_bench.cpp" -o "$work/http_bench"

start_server() {
  mkdir -p "$work/home"
  : > "$work/log"
  HOME="$work/home" taskset -c "$server_cpus" "$server" run -d -l "$work/log" -s 0 -i 0 \
    --publishrate 0 --publishbyterate 0 --threads "$threads" "$@" > "$work/out" 2>&1 &
  pid=$!
  until grep -q "Listening on" "$work/log"; do sleep 0.05; done
  port=$(grep -o "Listening on 0.0.0.0:[0-9]*" "$work/log" | cut -d: -f2)
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# Each run on a server of its own: what one run left in the server's socket
# buffers (a WebSocket publisher's frames) is not counted in the next.
measure() {
  local name=$1; shift
  local before after line
  start_server
  before=$(cpu_ticks)
  local args=("${@/PORT/$port}")
  line=$(taskset -c "$client_cpus" "$work/http_bench" "${args[@]}")
  after=$(cpu_ticks)
  # Ticks over the tool's whole run (a second of warm-up, one to settle).
  printf '%-40s %-22s server CPU %3d %%\n' "$name" "${line#* }" \
    $(( (after - before) * 100 / $(getconf CLK_TCK) / (duration + 1) ))
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$work/home"
}

runs=${RUNS:-publish fanout}
depth=${DEPTH:-256}
if [[ " $runs " == *" publish "* ]]; then
for connections in 1 16 64; do
  measure "http publish, $connections" publish PORT "$connections" "$duration"
  measure "http publish, $connections, pipelined" publish PORT "$connections" "$duration" nokey "$depth"
  measure "http publish, $connections, pipelined, key" publish PORT "$connections" "$duration" key "$depth"
  measure "ws publish, $connections" wspublish PORT "$connections" "$duration"
done
measure "http batch of 100, 1" publish PORT 1 "$duration" nokey 8 100
measure "http batch of 100, 16" publish PORT 16 "$duration" nokey 8 100
fi
if [[ " $runs " == *" fanout "* ]]; then
for rate in ${RATES:-2000 10000}; do
  measure "sse fanout100 @${rate}/s" fanout PORT sse 100 "$duration" "$rate"
  measure "ws fanout100 @${rate}/s" fanout PORT ws 100 "$duration" "$rate"
  measure "ws resuming fanout100 @${rate}/s" fanout PORT wsresume 100 "$duration" "$rate"
done
fi
