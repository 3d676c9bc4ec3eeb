"""What the HTTP tests share, with Python's standard library only: the real
server started on a free port (its port read from the log), a certificate
authority for TLS, a minimal WebSocket subscriber that reads what the
server sends, and a minimal Server-Sent Events reader."""
import base64
import json
import os
import re
import select
import socket
import ssl
import subprocess
import time

LISTENING = re.compile(r"Listening on 0\.0\.0\.0:(\d+)\n")


# Client sockets the helpers below opened and a test has not closed, each
# with the port of its server. They are closed once their server has stopped:
# a socket left open to a server that is gone keeps its local port, and a
# later server given that port by bind(0) would answer a client that happens
# to connect from the old server's port with a reset (the kernel takes the
# SYN for the stale connection).
OPEN_CLIENTS = set()


def close_open_clients(port):
    for client in [c for c in OPEN_CLIENTS if c.port == port]:
        client.close()


class Server:
    """One server process; `args` are its flags beyond the port and log."""

    def __init__(self, binary, out_dir, name, *args):
        self.dir = os.path.join(out_dir, name)
        os.makedirs(os.path.join(self.dir, "home"), exist_ok=True)
        self.log_path = os.path.join(self.dir, "server.log")
        self.output = open(os.path.join(self.dir, "server.output"), "ab")
        self.process = subprocess.Popen(
            [binary, "run", "-d", "-l", self.log_path, "-s", "0", *args],
            env={**os.environ, "HOME": os.path.join(self.dir, "home")},
            stdout=self.output, stderr=self.output)
        deadline = time.monotonic() + 30
        while True:
            listening = LISTENING.search(self.log())
            if listening:
                self.port = int(listening.group(1))
                return
            if self.process.poll() is not None:
                raise RuntimeError(f"{name}: the server ended with status {self.process.returncode}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name}: the server did not start listening")
            time.sleep(0.02)

    def log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.output.close()
        close_open_clients(self.port)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Redis:
    """A redis-server of the test's own on a free port (nothing saved),
    which can be stopped and started again on the same port."""

    def __init__(self, out_dir, name="redis"):
        self.dir = os.path.join(out_dir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.url = f"redis://127.0.0.1:{self.port}"
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--daemonize", "no",
             "--logfile", os.path.join(self.dir, "redis.log")])
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as sock:
                    sock.sendall(b"PING\r\n")
                    if sock.recv(64).startswith(b"+PONG"):
                        return
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.02)

    def stop(self):
        if self.process:
            self.process.kill()
            self.process.wait()
            self.process = None

    def command(self, *args):
        """One command's reply: an int, bytes, a list, or an error's text
        (a str)."""
        request = f"*{len(args)}\r\n".encode()
        for arg in args:
            arg = arg if isinstance(arg, bytes) else str(arg).encode()
            request += f"${len(arg)}\r\n".encode() + arg + b"\r\n"
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as sock:
            sock.sendall(request)
            reader = sock.makefile("rb")

            def reply():
                line = reader.readline()[:-2]
                kind, rest = line[:1], line[1:]
                if kind == b"+":
                    return rest
                if kind == b"-":
                    return rest.decode()
                if kind == b":":
                    return int(rest)
                if kind == b"$":
                    return None if int(rest) < 0 else reader.read(int(rest) + 2)[:-2]
                return [reply() for _ in range(int(rest))]
            return reply()


def make_authority(out_dir):
    """An authority and a server certificate for 127.0.0.1 it signs (the
    server's file holds the chain). Returns (authority, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=out_dir)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=HTTP Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(out_dir, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "leaf.pem")
    path = lambda name: os.path.join(out_dir, name)
    with open(path("server.pem"), "w") as chain:
        for part in ("leaf.pem", "ca.pem"):
            with open(path(part)) as pem:
                chain.write(pem.read())
    return path("ca.pem"), path("server.pem"), path("server.key")


def read_head(sock):
    """The status line and headers of an HTTP answer, and what came after."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"closed after {data!r}")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, rest


class WsSubscriber:
    """A WebSocket subscriber of the server: the handshake, then the data
    frames it is sent (unmasked, not fragmented: what the server sends)."""

    def __init__(self, port, path, resume=False, tls=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            sock = tls.wrap_socket(sock, server_hostname="127.0.0.1")
        self.sock = sock
        self.port = port
        OPEN_CLIENTS.add(self)
        key = base64.b64encode(os.urandom(16)).decode()
        protocol = "Sec-WebSocket-Protocol: quivane.resume.v1\r\n" if resume else ""
        sock.sendall((f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      f"Sec-WebSocket-Version: 13\r\n{protocol}\r\n").encode())
        status, _, self.buffer = read_head(sock)
        if status != 101:
            raise AssertionError(f"{path}: upgrade answered {status}")

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk

    def receive(self):
        """The next data frame: (opcode, payload); pings are skipped."""
        while True:
            self._need(2)
            opcode, length = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
            at = 2
            if length == 126:
                self._need(4)
                length, at = int.from_bytes(self.buffer[2:4], "big"), 4
            elif length == 127:
                self._need(10)
                length, at = int.from_bytes(self.buffer[2:10], "big"), 10
            self._need(at + length)
            payload, self.buffer = self.buffer[at:at + length], self.buffer[at + length:]
            if opcode in (1, 2):
                return opcode, payload

    def envelope(self):
        """The next frame of a resuming subscriber, as JSON."""
        opcode, payload = self.receive()
        assert opcode == 1, payload
        return json.loads(payload)

    def readable(self, timeout):
        """Whether bytes wait to be parsed, or arrive within `timeout`."""
        if self.buffer:
            return True
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return True
        return bool(select.select([self.sock], [], [], timeout)[0])

    def close(self):
        OPEN_CLIENTS.discard(self)
        self.sock.close()


class SseReader:
    """A subscriber over Server-Sent Events, reading events as the HTML
    standard's parser does (lines ending in LF, CRLF or CR)."""

    def __init__(self, port, path, headers=None, tls=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        if tls:
            sock = tls.wrap_socket(sock, server_hostname="127.0.0.1")
        self.sock = sock
        self.port = port
        OPEN_CLIENTS.add(self)
        extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n{extra}\r\n"
                     .encode())
        self.status, self.headers, self.buffer = read_head(sock)
        self.comments = 0

    def _line(self):
        while True:
            for i, byte in enumerate(self.buffer):
                if byte in (10, 13):
                    line = self.buffer[:i]
                    end = i + 1
                    if byte == 13:
                        if end == len(self.buffer):
                            break  # a LF may follow
                        if self.buffer[end] == 10:
                            end += 1
                    self.buffer = self.buffer[end:]
                    return line.decode("utf-8")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the stream ended")
            self.buffer += chunk

    def event(self):
        """The next event: a dict of its event name, id and data (data lines
        joined with LF), or None for a stream that ended."""
        event, data, seen = {"event": "message"}, [], False
        while True:
            try:
                line = self._line()
            except ConnectionError:
                return None
            if line == "":
                if seen:
                    event["data"] = "\n".join(data)
                    return event
                continue
            if line.startswith(":"):
                self.comments += 1
                continue
            name, _, value = line.partition(":")
            if value.startswith(" "):
                value = value[1:]
            seen = True
            if name == "data":
                data.append(value)
            elif name in ("event", "id"):
                event[name] = value

    def readable(self, timeout):
        """Whether bytes wait to be parsed, or arrive within `timeout`."""
        if self.buffer:
            return True
        if isinstance(self.sock, ssl.SSLSocket) and self.sock.pending():
            return True
        return bool(select.select([self.sock], [], [], timeout)[0])

    def close(self):
        OPEN_CLIENTS.discard(self)
        self.sock.close()
