#!/usr/bin/env python3
"""Every #include under src/ points down the floors that docs/design.md
lists: a file includes files of its own floor or of floors below.
Usage: layers_test.py SRC_DIR"""
import pathlib
import re
import sys

# Highest first; a file may include its own floor and those after it.
FLOORS = ["main.cpp", "app", "server", "cluster", "persistent", "pubsub", "net", "store",
          "prefixqueue", "update", "platform", "base"]
# Inside net: http -> auth -> ws -> tls -> query.h.
NET_ROOMS = ["http", "auth", "ws", "tls", "query"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def floor_of(path):
    return path.split("/")[0]


def net_room(path):
    parts = path.split("/")
    return parts[1].split(".")[0] if len(parts) > 1 else None


def main():
    src = pathlib.Path(sys.argv[1])
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".h"):
            continue
        rel = file.relative_to(src).as_posix()
        here = floor_of(rel)
        for target in INCLUDE.findall(file.read_text()):
            there = floor_of(target)
            if there not in FLOORS:
                faults.append(f"{rel}: includes {target}, which is on no floor")
            elif FLOORS.index(there) < FLOORS.index(here):
                faults.append(f"{rel}: includes {target}, a floor above {here}")
            elif here == there == "net":
                a, b = net_room(rel), net_room(target)
                if NET_ROOMS.index(b) < NET_ROOMS.index(a):
                    faults.append(f"{rel}: includes {target}, above it inside net")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
