"""What the deployment tests share: free ports, waiting on something
observable, and the real server started with its metrics listener."""
import os
import re
import socket
import subprocess
import time

LISTENING = re.compile(r"Listening on 0\.0\.0\.0:(\d+)\n")
DEADLINE = 60  # seconds for anything to happen; generous for busy machines


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, process=None):
    """Polls `check` until it returns something true; fails when `process`
    ends first or after the deadline."""
    deadline = time.monotonic() + DEADLINE
    while True:
        result = check()
        if result:
            return result
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"{what}: the process ended with status {process.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not within {DEADLINE} s")
        time.sleep(0.02)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def start_quivane(binary, out):
    """The server on a port it picks, with its metrics listener; a metrics
    port taken meanwhile by someone else is picked again."""
    home = os.path.join(out, "home")
    os.makedirs(home, exist_ok=True)
    for attempt in range(5):
        log = os.path.join(out, f"quivane-{attempt}.log")
        metrics = free_port()
        server = subprocess.Popen(
            [binary, "run", "-d", "-l", log, "-s", "0", "-i", "0",
             "--metricsaddr", f"127.0.0.1:{metrics}"],
            env={**os.environ, "HOME": home}, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for("quivane serving metrics", lambda: "Serving metrics at" in read(log), server)
        except RuntimeError:
            server.kill()
            server.wait()
            if "address already in use" in read(log).lower():
                continue
            raise RuntimeError("quivane did not start:\n" + read(log))
        return server, int(LISTENING.search(read(log)).group(1)), metrics, log
    raise RuntimeError("no free metrics port after 5 attempts")
