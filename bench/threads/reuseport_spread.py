#!/usr/bin/env python3
"""How evenly a listener per thread with SO_REUSEPORT spreads connections.

usage: reuseport_spread.py [TRIALS]

For N listeners on one loopback port (N = 2, 4, 8) and C client connections
(C = 2, 11, 101, 1001, 10000: the harness's fanout1, fanout10, fanout100,
fanout1000 and idle10000, a publisher included), counts the connections each
listener's accept queue received, over TRIALS runs (default 5), and prints
the mean share of the busiest listener against an even split, and how often
a listener got none. The server's single acceptor hands sockets to the
threads in turn: its busiest share is ceil(C / N) / C every time.
"""
import math
import select
import socket
import statistics
import sys


def trial(listeners, connections):
    port = None
    socks = []
    for _ in range(listeners):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port or 0))
        port = s.getsockname()[1]
        s.listen(4096)
        s.setblocking(False)
        socks.append(s)
    counts = [0] * listeners
    clients = []
    accepted = 0
    for i in range(connections):
        c = socket.create_connection(("127.0.0.1", port))
        clients.append(c)
        # Accept as we go, so no accept queue overflows.
        if i % 256 == 255 or i == connections - 1:
            while accepted < i + 1:
                ready, _, _ = select.select(socks, [], [], 5)
                if not ready:
                    break
                for s in ready:
                    try:
                        while True:
                            a, _ = s.accept()
                            a.close()
                            counts[socks.index(s)] += 1
                            accepted += 1
                    except BlockingIOError:
                        pass
    for c in clients:
        c.close()
    for s in socks:
        s.close()
    return counts


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print("| listeners | connections | busiest share (mean) | even split | round robin | trials with an idle listener |")
    print("|---|---|---|---|---|---|")
    for n in (2, 4, 8):
        for c in (2, 11, 101, 1001, 10000):
            shares, idle = [], 0
            for _ in range(trials):
                counts = trial(n, c)
                shares.append(max(counts) / sum(counts))
                idle += any(x == 0 for x in counts)
            print(f"| {n} | {c} | {statistics.mean(shares):.3f} | {1 / n:.3f} | "
                  f"{math.ceil(c / n) / c:.3f} | {idle} of {trials} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
