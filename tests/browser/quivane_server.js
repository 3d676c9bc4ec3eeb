// The real server binary as a child process for the node tests: daemon mode
// on a port of the system's choosing (or a given one), its home and log in a
// folder of the test's.
"use strict";
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

// Polls an observable condition (a port, a file, a page element) until it
// holds; throws with `what` after `timeoutMs`.
async function WaitFor(what, condition, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// An authority and a server certificate for 127.0.0.1 it signs, in `dir`;
// the server's file holds the chain.
function MakeCertificates(dir) {
  const openssl = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
          "-subj", "/CN=Interop Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  fs.writeFileSync(path.join(dir, "server.ext"),
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "leaf.pem");
  const file = (name) => path.join(dir, name);
  fs.writeFileSync(file("server.pem"),
                   fs.readFileSync(file("leaf.pem"), "utf8") + fs.readFileSync(file("ca.pem"), "utf8"));
  return { authority: file("ca.pem"), cert: file("server.pem"), key: file("server.key") };
}

// Logged once the server listens; with port 0 the port the system chose.
const kListening = /Listening on 0\.0\.0\.0:(\d+)\n/;

class QuivaneServer {
  // Starts `binary run -d` on `port` (by default 0: a free port the system
  // picks) and resolves once it listens, with `port` the one it got.
  static async Start(binary, dir, { port = 0, args = [] } = {}) {
    const server = new QuivaneServer(binary, dir, port, args);
    await WaitFor(`the server listening on port ${port}`, async () => {
      if (server.exited) throw new Error(`the server ended early:\n${server.Log()}`);
      const listening = kListening.exec(server.Log());
      if (listening) server.port = Number(listening[1]);
      return listening !== null;
    });
    return server;
  }

  constructor(binary, dir, port, args) {
    this.port = port;
    this.home = path.join(dir, "home");
    this.logPath = path.join(dir, "server.log");
    this.outputPath = path.join(dir, "server.output");
    fs.mkdirSync(this.home, { recursive: true });
    const output = fs.openSync(this.outputPath, "a");
    this.exited = false;
    this.child = spawn(binary, ["run", "-d", "-l", this.logPath, "-s", String(port), ...args], {
      env: { ...process.env, HOME: this.home },
      stdio: ["ignore", output, output],
    });
    fs.closeSync(output);
    this.exitPromise = new Promise((resolve) => this.child.on("exit", () => {
      this.exited = true;
      resolve();
    }));
  }

  Log() {
    const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "");
    return read(this.logPath) + read(this.outputPath);
  }

  async Stop() {
    if (!this.exited) this.child.kill("SIGKILL");
    await this.exitPromise;
  }
}

module.exports = { MakeCertificates, QuivaneServer, WaitFor };
