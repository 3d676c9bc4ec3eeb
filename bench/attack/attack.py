#!/usr/bin/env python3
"""What a hostile client costs the server, measured through the real binary
over loopback. One JSON line per run on standard output.

    bench/attack/attack.py memory  [--binary B] [--publishers 100] [--seconds 5]
    bench/attack/attack.py bombs   [--binary B] [--bombers 4] [--seconds 10]
    bench/attack/attack.py address [--binary B] [--connections 10000] [--seconds 10]

memory: live cluster mode on a redis-server of its own, frozen (SIGSTOP) so
  that publishers wait; PUBLISHERS compressed publishers each send one frame of
  about 16 KiB that inflates to just under the 16 MiB limit. Reports the
  server's RSS before and its largest growth over SECONDS.
bombs: BOMBERS clients each send inflate bombs (16 KiB that inflate past the
  limit) in a loop, reconnecting after each close 1009, while a bystander
  publishes a small message every 10 ms to its own subscriber. Reports the
  bystander's latency (p50, p99, max), the bombs refused a second and the
  server's CPU.
address: one address (127.0.0.1) opens CONNECTIONS connections and publishes
  flat out (-i 0) on one of them, while another (127.0.0.2) measures its
  latency as in bombs; the same with the first address idle for comparison.

Standard library only (zlib for the bombs); clients on raw sockets.
"""
import argparse
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
OFFER = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, args, home):
    port = free_port()
    log = os.path.join(home, "log")
    proc = subprocess.Popen([binary, "run", "-d", "-l", log, "-s", str(port)] + args,
                            cwd=home, env=dict(os.environ, HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the server did not listen")


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect(port, path, headers="", source=None, timeout=10):
    sock = socket.socket()
    sock.settimeout(timeout)
    if source:
        sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\n"
                  f"Sec-WebSocket-Version: 13\r\n{headers}\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        answer += chunk
    head, rest = answer.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise ConnectionError(head.split(b"\r\n")[0].decode())
    return sock, rest


def frame(payload, opcode=0x1, compressed=False):
    """A client frame with a zero mask (the payload goes as it is)."""
    first = 0x80 | opcode | (0x40 if compressed else 0)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    return head + b"\0\0\0\0" + payload


def deflate(data):
    z = zlib.compressobj(9, zlib.DEFLATED, -15)
    out = z.compress(data) + z.flush(zlib.Z_SYNC_FLUSH)
    return out[:-4]


class Reader:
    """Server frames from a socket, one at a time."""

    def __init__(self, sock, rest=b""):
        self.sock, self.buf = sock, rest

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk

    def next(self):
        self._need(2)
        first, second = self.buf[0], self.buf[1]
        length, at = second & 0x7F, 2
        if length == 126:
            self._need(4)
            length, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif length == 127:
            self._need(10)
            length, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + length)
        payload = self.buf[at:at + length]
        self.buf = self.buf[at + length:]
        return first & 0x0F, payload


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


class Bystander(threading.Thread):
    """A publisher and its subscriber on a type of their own: one small
    message every 10 ms, latency from send to receipt."""

    def __init__(self, port, source=None):
        super().__init__(daemon=True)
        self.sub, rest = connect(port, "/receive/bystander", source=source)
        self.reader = Reader(self.sub, rest)
        self.pub, _ = connect(port, "/send/bystander", source=source)
        self.latencies, self.stop = [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            sent = time.perf_counter()
            try:
                self.pub.sendall(frame(b"x" * 32))
                self.sub.settimeout(30)
                self.reader.next()
            except OSError:
                return
            self.latencies.append((time.perf_counter() - sent) * 1000)
            time.sleep(0.01)

    def figures(self):
        lat = self.latencies
        return {"bystander_messages": len(lat),
                "bystander_p50_ms": round(percentile(lat, 50), 3) if lat else None,
                "bystander_p99_ms": round(percentile(lat, 99), 3) if lat else None,
                "bystander_max_ms": round(max(lat), 3) if lat else None}


def bomber(port, seconds, counter):
    bomb = frame(deflate(b"\0" * (17 << 20)), opcode=0x2, compressed=True)
    end = time.time() + seconds
    while time.time() < end:
        try:
            sock, rest = connect(port, "/send/bomb", OFFER, timeout=30)
            sock.sendall(bomb)
            reader = Reader(sock, rest)
            while True:
                opcode, _ = reader.next()
                if opcode == 8:
                    with counter.get_lock():
                        counter.value += 1
                    break
        except OSError:
            pass
        finally:
            try:
                sock.close()
            except Exception:
                pass


def run_bombs(args):
    home = tempfile.mkdtemp(prefix="quivane-attack.")
    proc, port = start_server(args.binary, ["-i", "0"] + args.server_args, home)
    try:
        quiet = Bystander(port)
        quiet.start()
        time.sleep(2)
        quiet.stop.set()
        quiet.join()
        bystander = Bystander(port)
        counter = multiprocessing.Value("i", 0)
        cpu0, t0 = cpu_seconds(proc.pid), time.time()
        bombers = [multiprocessing.Process(target=bomber, args=(port, args.seconds, counter))
                   for _ in range(args.bombers)]
        for b in bombers:
            b.start()
        bystander.start()
        for b in bombers:
            b.join()
        bystander.stop.set()
        bystander.join()
        elapsed = time.time() - t0
        result = {"scenario": "bombs", "bombers": args.bombers,
                  "bombs_per_s": round(counter.value / elapsed, 2),
                  "server_cpu_pct": round(100 * (cpu_seconds(proc.pid) - cpu0) / elapsed, 1),
                  "quiet_p50_ms": round(percentile(quiet.latencies, 50), 3),
                  "quiet_p99_ms": round(percentile(quiet.latencies, 99), 3)}
        result.update(bystander.figures())
        return result
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def run_memory(args):
    home = tempfile.mkdtemp(prefix="quivane-attack.")
    redis_port = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no", "--dir", home],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = None
    try:
        time.sleep(0.5)
        proc, port = start_server(args.binary, ["-i", "0", "--redis",
                                                f"redis://127.0.0.1:{redis_port}"]
                                  + args.server_args, home)
        subscriber, _ = connect(port, "/receive/c")
        publishers = [connect(port, "/send/c", OFFER)[0] for _ in range(args.publishers)]
        payload = deflate(b"m" * ((16 << 20) - 1024))
        time.sleep(1)
        os.kill(redis.pid, signal.SIGSTOP)
        before = rss(proc.pid)
        for p in publishers:
            p.sendall(frame(payload, opcode=0x2, compressed=True))
        peak, end = before, time.time() + args.seconds
        while time.time() < end:
            peak = max(peak, rss(proc.pid))
            time.sleep(0.05)
        return {"scenario": "memory", "publishers": args.publishers,
                "compressed_bytes": len(payload), "rss_before_mib": round(before / 2**20, 1),
                "rss_growth_mib": round((peak - before) / 2**20, 1)}
    finally:
        os.kill(redis.pid, signal.SIGCONT)
        redis.kill()
        if proc:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def flat_out(port, seconds, connections, opened):
    """One address: many idle connections and one publisher flat out (its
    own process, so that the bystander's timing shares no interpreter)."""
    sub, _ = connect(port, "/receive/flood")
    pub, _ = connect(port, "/send/flood")
    idle = []
    for _ in range(connections - 2):
        try:
            idle.append(connect(port, "/receive/idle", timeout=30)[0])
        except OSError:
            pass
    opened.value = len(idle) + 2
    drain = threading.Thread(target=lambda: [sub.recv(1 << 20) for _ in iter(int, 1)], daemon=True)
    drain.start()
    message = frame(b"f" * 64) * 256
    end = time.time() + seconds
    while time.time() < end:
        try:
            pub.sendall(message)
        except OSError:
            break


def run_address(args):
    results = []
    for hostile in (False, True):
        home = tempfile.mkdtemp(prefix="quivane-attack.")
        proc, port = start_server(args.binary, ["-i", "0"] + args.server_args, home)
        try:
            bystander = Bystander(port, source="127.0.0.2")
            attacker, opened = None, multiprocessing.Value("i", 0)
            if hostile:
                attacker = multiprocessing.Process(
                    target=flat_out, args=(port, args.seconds + 30, args.connections, opened))
                attacker.start()
                deadline = time.time() + 60
                while opened.value == 0 and time.time() < deadline:
                    time.sleep(0.1)  # its connections opened, or refused
            cpu0, t0 = cpu_seconds(proc.pid), time.time()
            bystander.start()
            time.sleep(args.seconds)
            bystander.stop.set()
            bystander.join()
            result = {"scenario": "address", "hostile": hostile,
                      "connections_opened": opened.value,
                      "server_cpu_pct": round(100 * (cpu_seconds(proc.pid) - cpu0)
                                              / (time.time() - t0), 1)}
            if attacker:
                attacker.kill()
                attacker.join()
            result.update(bystander.figures())
            results.append(result)
        finally:
            proc.kill()
            proc.wait()
            shutil.rmtree(home, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["memory", "bombs", "address"])
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-bench", "quivane"))
    parser.add_argument("--publishers", type=int, default=100)
    parser.add_argument("--bombers", type=int, default=4)
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--server-args", default="")
    args = parser.parse_args()
    args.server_args = args.server_args.split()
    args.binary = os.path.abspath(args.binary)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    runs = {"memory": run_memory, "bombs": run_bombs, "address": run_address}[args.scenario](args)
    for run in runs if isinstance(runs, list) else [runs]:
        run["binary"] = args.binary
        print(json.dumps(run), flush=True)


if __name__ == "__main__":
    main()
