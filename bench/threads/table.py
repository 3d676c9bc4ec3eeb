#!/usr/bin/env python3
"""The table of a bench/threads/run.sh batch: medians over its rounds.

usage: table.py RESULTS.jsonl

One row per scenario and broker, one column per broker core count:
deliveries a second and the broker's CPU per delivery for the throughput
scenarios, the last / median broadcast delivery for idleC, p50 / p99 latency
for fixed-rate runs. A run that lost messages or saturated the load client
is marked (lost, client).
"""
import json
import statistics
import sys
from collections import defaultdict


def median(values):
    return statistics.median(values) if values else None


def cell(scenario, runs):
    marks = []
    if any(r.get("lost", 0) or r.get("broadcast_lost", 0) for r in runs):
        marks.append("lost")
    if any(r.get("client_saturated") for r in runs):
        marks.append("client")
    mark = f" ({', '.join(marks)})" if marks else ""
    if scenario.startswith("idle"):
        last = median([r["broadcast_max_ms"] for r in runs if "broadcast_max_ms" in r])
        p50 = median([r["broadcast_p50_ms"] for r in runs if "broadcast_p50_ms" in r])
        if last is None:
            return "–"
        return f"{last:.1f} / {p50:.1f} ms{mark}"
    if "@" in scenario:
        p50 = median([r["lat_p50_us"] for r in runs if "lat_p50_us" in r])
        p99 = median([r["lat_p99_us"] for r in runs if "lat_p99_us" in r])
        if p50 is None:
            return "–"
        return f"{p50 / 1000:.2f} / {p99 / 1000:.2f} ms{mark}"
    rate = median([r["deliveries_per_s"] for r in runs if "deliveries_per_s" in r])
    cost = median(
        [
            r["broker_cpu_pct"] / 100 / r["deliveries_per_s"] * 1e6
            for r in runs
            if r.get("deliveries_per_s")
        ]
    )
    if rate is None:
        return "–"
    return f"{rate / 1e6:.2f} M, {cost:.2f} us{mark}"


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    runs = defaultdict(list)
    scenarios, brokers, cores = [], [], set()
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            r = json.loads(line)
            key = (r["scenario"], r["batch_broker"], r["batch_cores"])
            runs[key].append(r)
            if r["scenario"] not in scenarios:
                scenarios.append(r["scenario"])
            if r["batch_broker"] not in brokers:
                brokers.append(r["batch_broker"])
            cores.add(r["batch_cores"])
    cores = sorted(cores)
    rounds = max((r["batch_round"] for rs in runs.values() for r in rs), default=0)
    print(f"Medians of {rounds} round(s). Throughput: deliveries a second, broker CPU per "
          "delivery; idle: last / median broadcast delivery; @R: p50 / p99 latency.\n")
    print("| scenario | broker | " + " | ".join(f"{n} core{'s' if n > 1 else ''}" for n in cores) + " |")
    print("|---|---|" + "---|" * len(cores))
    for scenario in scenarios:
        for broker in brokers:
            cells = [cell(scenario, runs[(scenario, broker, n)]) if runs[(scenario, broker, n)]
                     else "–" for n in cores]
            print(f"| {scenario} | {broker} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
