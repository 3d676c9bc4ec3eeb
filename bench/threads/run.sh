#!/usr/bin/env bash
# bench/threads/run.sh [CPUS]
#
# Quivane against NATS on the shared side-by-side harness, at several broker
# core counts, in one batch: for each round, each scenario, each core count,
# Quivane then NATS, so that whatever else the machine does falls on both.
# The broker is pinned to the first N cores of CPUS, the load client to the
# rest (as many client threads as it has cores). Prints a Markdown table at
# the end (stdout); progress on stderr; every run's JSON line in RESULTS.
#
# CPUS (default: the cores this script may run on, e.g. 0-14): a taskset list.
# Core counts that leave the client no core are skipped.
# Environment:
#   CORES ("1 2 4 8")     broker core counts
#   ROUNDS (2)            rounds of the whole batch
#   SCENARIOS ("fanout1 fanout100 fanout1000 many idle10000 fanout1000@50")
#   BROKERS ("quivane nats")
#   DURATION (6) HOLD (3) publishing and idle seconds per run
#   QUIVANE_BIN           the server (default: build-bench/quivane; built by
#                         `make bench` or the commands in bench/README.md)
#   HARNESS               the shared harness (default ../shared/bench beside the
#                         repository, copied to HARNESS_COPY, default
#                         /tmp/quivane-threads-bench, and built there once)
#   RESULTS               JSON lines (default bench/threads/results/batch-DATE.jsonl)
#   QUIET_WAIT (20)       the harness's wait for a quiet machine before each run
#
# Quivane runs with --publishrate 0 --publishbyterate 0 (one publisher's default
# bound would cap fanout1 and fanout100) and without the per-address limits
# (--addressconnections 0 --addresshandshakes 0: the load client is one
# address with 10,000 connections in idle10000).
set -u
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

# The script's own cores unless told.
CPUS="${1:-$(python3 -c 'import os; c=sorted(os.sched_getaffinity(0)); print(",".join(map(str,c)))')}"
mapfile -t CPU_LIST < <(python3 - "$CPUS" <<'EOF'
import sys
out = []
for part in sys.argv[1].split(","):
    if "-" in part:
        a, b = part.split("-")
        out += range(int(a), int(b) + 1)
    elif part:
        out.append(int(part))
print("\n".join(map(str, out)))
EOF
)
[ "${#CPU_LIST[@]}" -ge 2 ] || { echo "run.sh: CPUS must hold at least 2 cores" >&2; exit 2; }

CORES="${CORES:-1 2 4 8}"
ROUNDS="${ROUNDS:-2}"
SCENARIOS="${SCENARIOS:-fanout1 fanout100 fanout1000 many idle10000 fanout1000@50}"
BROKERS="${BROKERS:-quivane nats}"
export DURATION="${DURATION:-6}" HOLD="${HOLD:-3}" QUIET_WAIT="${QUIET_WAIT:-20}"
QUIVANE_BIN="${QUIVANE_BIN:-$ROOT/build-bench/quivane}"
HARNESS="${HARNESS:-$ROOT/../shared/bench}"
[ -d "$HARNESS" ] || HARNESS=/work/shared/bench
HARNESS_COPY="${HARNESS_COPY:-/tmp/quivane-threads-bench}"
mkdir -p "$HERE/results"
RESULTS="${RESULTS:-$HERE/results/batch-$(date -u +%Y-%m-%dT%H%M).jsonl}"

[ -x "$QUIVANE_BIN" ] || { echo "run.sh: no server at $QUIVANE_BIN (make bench)" >&2; exit 1; }
if [ ! -x "$HARNESS_COPY/build/loadgen" ]; then
  rm -rf "$HARNESS_COPY" && cp -r "$HARNESS" "$HARNESS_COPY" && chmod -R u+w "$HARNESS_COPY" || exit 1
  (cd "$HARNESS_COPY" && cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null &&
    cmake --build build -j4 >/dev/null) || { echo "run.sh: harness build failed" >&2; exit 1; }
fi

# "first N" and "the rest" of the CPU list, as taskset lists.
join_cpus() { local IFS=,; echo "$*"; }

for round in $(seq "$ROUNDS"); do
  for scenario in $SCENARIOS; do
    for n in $CORES; do
      [ "$n" -lt "${#CPU_LIST[@]}" ] || continue
      broker_cpus="$(join_cpus "${CPU_LIST[@]:0:n}")"
      client_cpus="$(join_cpus "${CPU_LIST[@]:n}")"
      client_threads=$(( ${#CPU_LIST[@]} - n ))
      for broker in $BROKERS; do
        echo "run.sh: round $round $scenario $broker on $n core(s) [$broker_cpus / $client_cpus]" >&2
        target="$broker"
        [ "$broker" = quivane ] && target="quivane:$QUIVANE_BIN"
        line="$(cd "$HARNESS_COPY" && BROKER_CPUS="$broker_cpus" CLIENT_CPUS="$client_cpus" \
          LOADGEN_THREADS="$client_threads" RESULTS="" \
          QUIVANE_ARGS="--publishrate 0 --publishbyterate 0 --addressconnections 0 --addresshandshakes 0" \
          ./run.sh "$target" "$scenario" 2>/dev/null)"
        [ -n "$line" ] || { echo "run.sh: no result" >&2; continue; }
        python3 -c 'import json,sys; d=json.loads(sys.argv[1]); d["batch_cores"]=int(sys.argv[2]); d["batch_broker"]=sys.argv[3]; d["batch_round"]=int(sys.argv[4]); print(json.dumps(d))' \
          "$line" "$n" "$broker" "$round" >>"$RESULTS"
      done
    done
  done
done

echo "run.sh: results in $RESULTS" >&2
python3 "$HERE/table.py" "$RESULTS"
