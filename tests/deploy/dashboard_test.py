#!/usr/bin/env python3
"""The Grafana dashboard against what the real server serves: every metric
its queries name is one that /metrics has, every label they select on or
group by is one of that metric's (with a value it takes, where the query
names one), and every metric the server serves is on the dashboard. The
panels are laid out on Grafana's grid of 24 columns without overlapping, each
with a unique id and the dashboard's Prometheus input as its data source.

    python3 dashboard_test.py <quivane binary> <dashboard.json> <output folder>
"""
import json
import os
import re
import shutil
import sys
import urllib.request

from quivane_process import DEADLINE, read, start_quivane

# Labels that Prometheus adds to every scraped series, and the bucket bound.
TARGET_LABELS = {"job", "instance"}
METRIC = re.compile(r"\bquivane_[a-z0-9_]+")
SELECTOR = re.compile(r"\b(quivane_[a-z0-9_]+)\{([^}]*)\}")
MATCHER = re.compile(r'\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"\s*(?:,|$)')
GROUPING = re.compile(r"\b(?:by|without)\s*\(([^)]*)\)")


def scrape(port):
    """{series name: [labels of each sample]} and the families named by
    # TYPE lines, from the server's /metrics."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=DEADLINE) as r:
        text = r.read().decode()
    series, families = {}, set()
    sample = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? \S+$")
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            families.add(line.split()[2])
        elif line and not line.startswith("#"):
            match = sample.match(line)
            if not match:
                raise AssertionError(f"a /metrics line that does not parse: {line!r}")
            labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"',
                                     match.group(2) or ""))
            series.setdefault(match.group(1), []).append(labels)
    return series, families


def panels_of(dashboard):
    """Every panel, those inside collapsed rows included."""
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def queries(dashboard):
    """(where, PromQL) of every panel target and every template variable."""
    for panel in panels_of(dashboard):
        for target in panel.get("targets", []):
            yield f"panel {panel['title']!r} {target.get('refId')}", target["expr"]
    for variable in dashboard.get("templating", {}).get("list", []):
        query = variable.get("query")
        if isinstance(query, dict):
            query = query.get("query")
        if query:
            yield f"variable {variable['name']!r}", query


def check_layout(dashboard):
    problems = []
    inputs = {i["name"] for i in dashboard.get("__inputs", []) if i.get("pluginId") == "prometheus"}
    if not inputs:
        problems.append("no Prometheus data source input (__inputs)")
    source = {"type": "prometheus", "uid": "${%s}" % next(iter(inputs), "")}
    ids, cells = set(), {}
    for panel in panels_of(dashboard):
        name = panel.get("title", "?")
        if panel.get("id") in ids:
            problems.append(f"{name!r}: id {panel.get('id')} used twice")
        ids.add(panel.get("id"))
        grid = panel["gridPos"]
        if grid["x"] < 0 or grid["w"] < 1 or grid["x"] + grid["w"] > 24:
            problems.append(f"{name!r}: outside the 24 columns: {grid}")
        for x in range(grid["x"], grid["x"] + grid["w"]):
            for y in range(grid["y"], grid["y"] + grid["h"]):
                if (x, y) in cells:
                    problems.append(f"{name!r} overlaps {cells[(x, y)]!r} at {(x, y)}")
                    break
                cells[(x, y)] = name
            else:
                continue
            break
        if panel["type"] == "row":
            continue
        if not panel.get("targets"):
            problems.append(f"{name!r}: no query")
        for part in [panel] + panel.get("targets", []):
            if part.get("datasource") != source:
                problems.append(f"{name!r}: data source {part.get('datasource')}, not {source}")
    return problems


def check_queries(dashboard, series, families):
    problems = []
    used = set()
    for where, expr in queries(dashboard):
        if expr.count("(") != expr.count(")") or expr.count("{") != expr.count("}") or \
                expr.count("[") != expr.count("]"):
            problems.append(f"{where}: unbalanced brackets: {expr}")
        names = set(METRIC.findall(expr))
        if not names:
            problems.append(f"{where}: names no quivane metric: {expr}")
        for name in names:
            used.add(name)
            if name not in series:
                problems.append(f"{where}: {name} is not served")
        # Labels of the metrics this expression reads, and of the buckets.
        known = set(TARGET_LABELS)
        for name in names:
            for labels in series.get(name, []):
                known |= labels.keys()
        for name, matchers in SELECTOR.findall(expr):
            rest = matchers
            while rest.strip():
                match = MATCHER.match(rest)
                if not match:
                    problems.append(f"{where}: a selector that does not parse: {{{matchers}}}")
                    break
                label, op, value = match.groups()
                rest = rest[match.end():]
                if label in TARGET_LABELS:
                    continue
                values = {labels.get(label) for labels in series.get(name, [])} - {None}
                if not values:
                    problems.append(f"{where}: {name} has no label {label!r}")
                elif op == "=" and value not in values:
                    problems.append(f"{where}: {name} has no {label}={value!r} "
                                    f"(it has {sorted(values)})")
        for grouping in GROUPING.findall(expr):
            for label in filter(None, (l.strip() for l in grouping.split(","))):
                if label not in known:
                    problems.append(f"{where}: groups by {label!r}, which {sorted(names)} lack")
    # Every family the server serves is on the dashboard (a histogram through
    # one of its series).
    for family in sorted(families):
        if not any(name == family or name.startswith(family + "_") for name in used):
            problems.append(f"{family} is served but on no panel")
    return problems


def main():
    binary, dashboard_file, out = sys.argv[1:4]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with open(dashboard_file) as f:
        dashboard = json.load(f)
    server, _, metrics_port, log = start_quivane(binary, out)
    try:
        series, families = scrape(metrics_port)
    except BaseException:
        sys.stderr.write("quivane log:\n" + read(log))
        raise
    finally:
        server.kill()
        server.wait()
    problems = check_layout(dashboard) + check_queries(dashboard, series, families)
    if problems:
        raise AssertionError("the dashboard and the server disagree:\n  " + "\n  ".join(problems))
    print(f"{sum(1 for _ in queries(dashboard))} queries over {len(families)} metric families "
          f"match what the server serves")


if __name__ == "__main__":
    main()
