#!/usr/bin/env bash
# bench/live/run.sh [SCENARIO...]
# bench/live/run.sh certs DIR   (a throwaway CA and server pair for 127.0.0.1 in
#                                DIR: ca.pem, server.pem, server.key)
#
# Runs the live server's load scenarios against our binary over loopback and
# prints one JSON line per run (stdout) and a short table (stderr). Each run
# starts a fresh server in a temporary directory, is bounded in time, and
# stops the server afterwards.
#
# SCENARIO: fanout1 fanout100 fanout1000 many idle (the default list), or any
#           fanoutN[@R], manyPxS[@R], idleC, catchupN that quivane_loadgen
#           accepts (catchupN: a resuming subscriber comes back for N messages;
#           the server gets a history large enough to hold them), and with
#           TLS=1 handshakesN, resumedN, recordsN; silentC (C connections that
#           send nothing) with or without.
# Environment:
#   QUIVANE_BIN   the server (default: build-bench/quivane, then build/quivane)
#   LOADGEN       the load tool (default: build-bench/bench/live/quivane_loadgen)
#   DURATION (10) publishing seconds; HOLD (5) idle seconds; THREADS (1) client threads
#   INTERVAL      the server's -i for pub/sub runs (default 0: no pacing); idle runs
#                 use the server's default interval unless IDLE_INTERVAL is set
#   REPEAT (1)    runs per scenario
#   CLOSE_WAIT    idleC, silentC: the server's RSS again this many seconds after
#                 every connection has closed (default 0: not read)
#   SERVER_ARGS   more flags for the server, e.g. "--metricsaddr 127.0.0.1:0"
#   BROKER_CPUS, CLIENT_CPUS  taskset lists pinning the server (one server, not
#                 CLUSTER=1) and the load tool apart, e.g. 0-1 and 2-5
#   LIMITS=1      keep each client's share at its defaults (--publishrate,
#                 --publishbyterate, --addressconnections, --addresshandshakes);
#                 by default the runs lift them, where the binary has them: the
#                 load tool is one address that publishes flat out (as -i 0)
#   RESULTS       file the JSON lines are appended to (default: none)
#   QUIET_WAIT (60) seconds to wait at most for the machine to be 90 % idle
#   RESUME=1      subscribers ask for the resume subprotocol (JSON envelopes);
#                 the label becomes quivane-resume
#   TLS=1         wss://: the server gets a throwaway certificate made with
#                 openssl for the run, the load tool trusts its CA; label +tls
#                 (TLS_KEY=rsa: the server's key RSA-2048 instead of P-256)
#   COMPRESSION=1 the load tool offers permessage-deflate; label +deflate
#   SOURCES=N     the load tool connects from 127.0.0.1 .. 127.0.0.N in turn (past
#                 ~28,000 connections one source address runs out of ports)
#   PAYLOAD       payload bytes (default the tool's 64); JSON=1: JSON-like text
#   NODE_WS=DIR   instead of our server, the reference harness's Node `ws` broker
#                 from DIR (a writable copy of its node-ws folder after
#                 `npm install`), given TLS=1's certificate through https and,
#                 with COMPRESSION=1, permessage-deflate as we offer it (no
#                 context takeover, 256-byte threshold); label node-ws
#   CLUSTER=1     cluster mode: one redis-server (no persistence) and two servers
#                 with --redis; publishers on the first server, every other
#                 subscriber on the second; Redis's and both servers' CPU reported
#   SHARDS (1)    with CLUSTER=1: that many redis-servers, given to both servers
#                 as one comma-separated --redis list; each one's CPU reported
#   RCLUSTER=1    with CLUSTER=1: the SHARDS redis-servers are one Redis Cluster
#                 (SHARDS masters, no replicas, the slots split evenly), given as
#                 redis-cluster://; each master's CPU reported
#   REFERENCE=1   also run the side-by-side harness with the reference brokers
#                 (REFERENCE_HARNESS, default /work/shared/bench, copied to
#                 /tmp/quivane-reference-bench) on the same scenarios
set -u
# The server and the load tool each on cores of their own, when asked.
SERVER_PIN=(); [ -n "${BROKER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$BROKER_CPUS")
CLIENT_PIN=(); [ -n "${CLIENT_CPUS:-}" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")

# A CA and a server certificate for 127.0.0.1 signed by it (P-256, a month:
# past the server's expiry warning).
make_certs() {
  local dir="$1" leaf_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
  [ "${TLS_KEY:-}" = rsa ] && leaf_key=(-newkey rsa:2048)
  mkdir -p "$dir" || return 1
  (
    cd "$dir" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj /CN=quivane-bench-ca -keyout ca.key -out ca.pem &&
    openssl req "${leaf_key[@]}" -nodes \
      -subj /CN=127.0.0.1 -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile server.ext -out server.pem
  ) >/dev/null 2>&1
}
if [ "${1:-}" = certs ]; then
  [ $# -eq 2 ] || { echo "usage: run.sh certs DIR" >&2; exit 2; }
  make_certs "$2" || { echo "run.sh: openssl failed" >&2; exit 1; }
  exit 0
fi

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
QUIVANE_BIN="${QUIVANE_BIN:-}"
if [ -z "$QUIVANE_BIN" ]; then
  for candidate in "$ROOT/build-bench/quivane" "$ROOT/build/quivane"; do
    [ -x "$candidate" ] && { QUIVANE_BIN="$candidate"; break; }
  done
fi
LOADGEN="${LOADGEN:-$ROOT/build-bench/bench/live/quivane_loadgen}"
DURATION="${DURATION:-10}"
HOLD="${HOLD:-5}"
THREADS="${THREADS:-1}"
INTERVAL="${INTERVAL:-0}"
REPEAT="${REPEAT:-1}"
RESULTS="${RESULTS:-}"
QUIET_WAIT="${QUIET_WAIT:-60}"

if [ -z "$QUIVANE_BIN" ] || [ ! -x "$QUIVANE_BIN" ] || [ ! -x "$LOADGEN" ]; then
  echo "run.sh: build first: make bench (or set QUIVANE_BIN and LOADGEN)" >&2
  exit 1
fi
SHARE_FLAGS=()
if [ "${LIMITS:-0}" != 1 ]; then
  HELP_RUN="$("$QUIVANE_BIN" help run 2>/dev/null)"
  for flag in --publishrate --publishbyterate --addressconnections --addresshandshakes; do
    grep -q -- "$flag " <<<"$HELP_RUN" && SHARE_FLAGS+=("$flag" 0)
  done
fi
[ $# -gt 0 ] && SCENARIOS=("$@") || SCENARIOS=(fanout1 fanout100 fanout1000 many idle)

# 10000 idle connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Other work on the machine (a build) distorts every figure: wait, bounded,
# until it is quiet.
idle_pct() {
  local a b
  a=($(head -1 /proc/stat)); sleep 1; b=($(head -1 /proc/stat))
  local total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$((total + b[i] - a[i])); done
  [ "$total" -gt 0 ] && echo $(( 100 * (b[4] - a[4] + b[5] - a[5]) / total )) || echo 100
}
wait_quiet() {
  local waited=0 idle
  while [ "$waited" -lt "$QUIET_WAIT" ]; do
    idle="$(idle_pct)"
    [ "$idle" -ge 90 ] && return
    waited=$((waited + 1))
  done
  echo "run.sh: machine still busy after ${QUIET_WAIT}s; running anyway" >&2
}

SERVER_PID=""
SERVER2_PID=""
REDIS_PIDS=()
TMP=""
stop_pid() {
  local pid="$1"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
}
stop_server() {
  stop_pid "$SERVER_PID"
  stop_pid "$SERVER2_PID"
  local redis_pid
  for redis_pid in "${REDIS_PIDS[@]}"; do stop_pid "$redis_pid"; done
  SERVER_PID="" SERVER2_PID="" REDIS_PIDS=()
  [ -n "$TMP" ] && rm -rf "$TMP"
  TMP=""
}
trap stop_server EXIT
trap 'exit 130' INT TERM

run_one() {
  local scenario="$1" interval_flag=()
  case "$scenario" in
    idle*) [ -n "${IDLE_INTERVAL:-}" ] && interval_flag=(-i "$IDLE_INTERVAL") ;;
    *) interval_flag=(-i "$INTERVAL") ;;
  esac
  wait_quiet
  local port
  port="$("$LOADGEN" --print-free-port)"
  TMP="$(mktemp -d /tmp/quivane-bench.XXXXXX)"
  local cluster_flags=() cluster_args=() label=quivane resume_args=() history_flags=()
  if [ "${RESUME:-0}" = 1 ]; then
    resume_args=(--resume 1)
    label=quivane-resume
  fi
  local tls_flags=() tls_args=() deflate_args=() payload_args=()
  if [ "${TLS:-0}" = 1 ]; then
    make_certs "$TMP/certs" || { echo "run.sh: openssl failed" >&2; stop_server; return 1; }
    tls_flags=(--tlscert "$TMP/certs/server.pem" --tlskey "$TMP/certs/server.key")
    tls_args=(--tls 1 --cafile "$TMP/certs/ca.pem")
    label="$label+tls"
  fi
  if [ "${COMPRESSION:-0}" = 1 ]; then
    deflate_args=(--compression 1)
    label="$label+deflate"
  fi
  [ -n "${PAYLOAD:-}" ] && payload_args=(--payload "$PAYLOAD")
  [ "${JSON:-0}" = 1 ] && payload_args+=(--json 1)
  [ -n "${SOURCES:-}" ] && payload_args+=(--sources "$SOURCES")
  case "$scenario" in
    catchup*) history_flags=(--historymessages 10000000 --historybytes 4294967296 --historymemory 4294967296) ;;
  esac
  if [ "${CLUSTER:-0}" = 1 ]; then
    local redis_port port2 shard redis_urls="" redis_pid_list="" bus_port="" first_node="" cluster_url=""
    for shard in $(seq 0 $(( ${SHARDS:-1} - 1 ))); do
      redis_port="$("$LOADGEN" --print-free-port)"
      mkdir -p "$TMP/redis$shard"
      local cluster_node=()
      if [ "${RCLUSTER:-0}" = 1 ]; then
        bus_port="$("$LOADGEN" --print-free-port)"
        cluster_node=(--cluster-enabled yes --cluster-port "$bus_port" --cluster-config-file nodes.conf)
      fi
      redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$TMP/redis$shard" \
        --logfile "$TMP/redis$shard.log" --daemonize no "${cluster_node[@]}" &
      REDIS_PIDS+=($!)
      "$LOADGEN" --port "$redis_port" --wait-port 15 || { echo "run.sh: redis-server did not start" >&2; stop_server; return 1; }
      redis_urls="${redis_urls:+$redis_urls,}redis://127.0.0.1:$redis_port"
      redis_pid_list="${redis_pid_list:+$redis_pid_list,}${REDIS_PIDS[-1]}"
      if [ "${RCLUSTER:-0}" = 1 ]; then
        # Each master its even share of the slots; all meet the first.
        local count="${SHARDS:-1}"
        redis-cli -p "$redis_port" CLUSTER ADDSLOTSRANGE $(( shard * 16384 / count )) \
          $(( (shard + 1) * 16384 / count - 1 )) >/dev/null
        if [ "$shard" = 0 ]; then
          first_node="$redis_port $bus_port"
          cluster_url="redis-cluster://127.0.0.1:$redis_port"
        else
          # shellcheck disable=SC2086 # port and bus port
          redis-cli -p "$redis_port" CLUSTER MEET 127.0.0.1 $first_node >/dev/null
        fi
      fi
    done
    if [ "${RCLUSTER:-0}" = 1 ]; then
      local waited=0
      for node_url in ${redis_urls//,/ }; do
        until redis-cli -p "${node_url##*:}" CLUSTER INFO | grep -q 'cluster_state:ok'; do
          waited=$(( waited + 1 ))
          [ "$waited" -gt 300 ] && { echo "run.sh: the Redis Cluster did not come up" >&2; stop_server; return 1; }
          sleep 0.1
        done
      done
      redis_urls="$cluster_url"
    fi
    cluster_flags=(--redis "$redis_urls")
    port2="$("$LOADGEN" --print-free-port)"
    # shellcheck disable=SC2086 # SERVER_ARGS is a list of flags
    (cd "$TMP" && exec "$QUIVANE_BIN" run -d -l "$TMP/quivane2.log" -s "$port2" "${interval_flag[@]}" "${cluster_flags[@]}" \
       "${SHARE_FLAGS[@]}" ${SERVER_ARGS:-}) &
    SERVER2_PID=$!
    "$LOADGEN" --port "$port2" --wait-port 15 || { echo "run.sh: the second server did not listen" >&2; stop_server; return 1; }
    cluster_args=(--port2 "$port2" --server2-pid "$SERVER2_PID" --redis-pid "$redis_pid_list")
    label="${label/quivane/quivane-cluster}"
    if [ "${RCLUSTER:-0}" = 1 ]; then
      label="$label-rcluster${SHARDS:-1}"
    elif [ "${SHARDS:-1}" -gt 1 ]; then
      label="$label-${SHARDS}shards"
    fi
  fi
  if [ -n "${NODE_WS:-}" ]; then
    # The harness's broker with only its transport and compression options
    # changed, so both servers face the same client doing the same thing.
    local deflate=false
    [ "${COMPRESSION:-0}" = 1 ] &&
      deflate='{ serverNoContextTakeover: true, clientNoContextTakeover: true, threshold: 256 }'
    sed -e "s|perMessageDeflate: false|perMessageDeflate: $deflate|" "$NODE_WS/broker.js" >"$TMP/broker.js"
    if [ "${TLS:-0}" = 1 ]; then
      sed -i -e "s|require('http')|require('https')|" \
        -e "s|http.createServer((req, res)|http.createServer({ cert: require('fs').readFileSync('$TMP/certs/server.pem'), key: require('fs').readFileSync('$TMP/certs/server.key') }, (req, res)|" \
        "$TMP/broker.js"
    fi
    NODE_PATH="$NODE_WS/node_modules" node "$TMP/broker.js" "$port" 2>"$TMP/node.log" &
    SERVER_PID=$!
    label="${label/quivane/node-ws}"
  else
    # shellcheck disable=SC2086 # SERVER_ARGS is a list of flags
    (cd "$TMP" && exec "${SERVER_PIN[@]}" "$QUIVANE_BIN" run -d -l "$TMP/quivane.log" -s "$port" "${interval_flag[@]}" "${cluster_flags[@]}" \
       "${history_flags[@]}" "${tls_flags[@]}" "${SHARE_FLAGS[@]}" ${SERVER_ARGS:-}) &
    SERVER_PID=$!
  fi
  if ! "$LOADGEN" --port "$port" --wait-port 15; then
    echo "run.sh: the server did not listen on 127.0.0.1:$port" >&2
    stop_server
    return 1
  fi
  # A hard bound on the whole run: it always ends by itself.
  local limit=$(( ${DURATION%.*} + ${HOLD%.*} + ${CLOSE_WAIT:-0} + 120 ))
  local line
  line="$(timeout -k 5 "$limit" "${CLIENT_PIN[@]}" "$LOADGEN" --port "$port" --server-pid "$SERVER_PID" \
          --scenario "$scenario" --duration "$DURATION" --hold "$HOLD" --threads "$THREADS" \
          --label "$label" --close-wait "${CLOSE_WAIT:-0}" "${cluster_args[@]}" "${resume_args[@]}" "${tls_args[@]}" "${deflate_args[@]}" \
          "${payload_args[@]}")"
  local alive=true
  kill -0 "$SERVER_PID" 2>/dev/null || alive=false
  [ -n "$SERVER2_PID" ] && { kill -0 "$SERVER2_PID" 2>/dev/null || alive=false; }
  stop_server
  [ -n "$line" ] || line="{\"broker\":\"quivane\",\"scenario\":\"$scenario\",\"error\":\"load tool failed\"}"
  line="{\"time\":\"$(date -u +%Y-%m-%dT%H:%M:%SZ)\",\"broker_alive\":$alive,${line#\{}"
  echo "$line"
  [ -n "$RESULTS" ] && echo "$line" >>"$RESULTS"
  printf '%s\n' "$line" | python3 -c '
import json, sys
d = json.loads(sys.stdin.read())
if "conns_per_s" in d:
    print("run.sh: %-12s %6s conn/s  %5.2f KiB/conn  idle CPU %4.1f%%  broadcast lost %s" % (
        d["scenario"], d.get("conns_per_s"), d.get("rss_kb_per_conn", 0),
        d.get("hold_broker_cpu_pct", 0), d.get("broadcast_lost")))
elif "handshakes_per_s" in d:
    print("run.sh: %-12s %s handshakes (%s resumed, %s failed): %s/s, server %.1f us CPU each (%s per server CPU-second)" % (
        d["scenario"], d["handshakes"], d["reused"], d["failed"], d["handshakes_per_s"],
        d["broker_cpu_us_per_handshake"], d["handshakes_per_server_cpu_s"]))
elif "messages_per_record" in d:
    print("run.sh: %-12s %s messages in %s TLS records (%.1f per record), complete %s" % (
        d["scenario"], d["messages"], d["records"], d["messages_per_record"], d["complete"]))
elif "rss_kb_per_conn" in d:
    print("run.sh: %-12s %s connections  %5.2f KiB/conn  RSS after close: %s KiB above the start" % (
        d["scenario"], d["connected"], d["rss_kb_per_conn"], d.get("rss_kb_above_start_after_close")))
elif "catchup_msgs_per_s" in d:
    print("run.sh: %-12s catch-up %9s messages/s  %s received of %s  gaps %s  dups %s  server CPU %5.1f%%  %s us/message" % (
        d["scenario"], d["catchup_msgs_per_s"], d["received"], d["messages"], d["gaps"], d["dups"],
        d["broker_cpu_pct"], d["broker_cpu_us_per_msg"]))
elif "deliveries_per_s" in d:
    print("run.sh: %-12s %9s deliveries/s  p99 %8.1f us  lost %s  server CPU %5.1f%%  client CPU %5.1f%%  other %5.1f%%" % (
        d["scenario"], d["deliveries_per_s"], d["lat_p99_us"], d["lost"], d["broker_cpu_pct"],
        d["client_cpu_pct"], d["other_cpu_pct"]))
    print("run.sh: %-12s %s: server %.3f us CPU/delivery  %.1f bytes in/delivery  %s compressed  %s bad inflates" % (
        d["scenario"], d["broker"], d["broker_cpu_us_per_delivery"], d["sub_bytes_per_delivery"],
        d["compressed_deliveries"], d["bad_inflates"]))
    if "redis_cpu_pct" in d:
        print("run.sh: %-12s cluster: second server CPU %5.1f%%  Redis CPU %5.1f%%" % (
            d["scenario"], d["broker2_cpu_pct"], d["redis_cpu_pct"]))
        if "redis_shard_cpu_pct" in d:
            print("run.sh: %-12s Redis by shard: %s %% CPU, %s us CPU per published message" % (
                d["scenario"], " / ".join("%.1f" % x for x in d["redis_shard_cpu_pct"]),
                " / ".join("%.2f" % x for x in d["redis_shard_cpu_us_per_msg"])))
else:
    print("run.sh: %s: %s" % (d.get("scenario"), d.get("error")))
' >&2
}

for _ in $(seq "$REPEAT"); do
  for scenario in "${SCENARIOS[@]}"; do
    run_one "$scenario"
  done
done

if [ "${REFERENCE:-0}" = 1 ]; then
  SOURCE="${REFERENCE_HARNESS:-/work/shared/bench}"
  COPY=/tmp/quivane-reference-bench
  if [ ! -d "$SOURCE" ]; then
    echo "run.sh: no reference harness at $SOURCE; skipped" >&2
    exit 0
  fi
  if [ ! -x "$COPY/build/loadgen" ]; then
    rm -rf "$COPY" && cp -r "$SOURCE" "$COPY" && chmod -R u+w "$COPY"
    (cd "$COPY" && ./setup.sh >&2) || { echo "run.sh: reference harness setup failed" >&2; exit 1; }
  fi
  for scenario in "${SCENARIOS[@]}"; do
    QUIVANE_BIN="$QUIVANE_BIN" REPEAT="$REPEAT" DURATION="$DURATION" HOLD="$HOLD" \
      "$COPY/compare.sh" "$scenario"
  done
fi
