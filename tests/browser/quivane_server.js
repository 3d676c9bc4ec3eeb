// The real server binary as a child process for the node tests: daemon mode
// on a loopback port, its home and log in a folder of the test's.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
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

function FreePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function Accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("connect", () => { socket.destroy(); resolve(true); });
    socket.on("error", () => resolve(false));
  });
}

class QuivaneServer {
  // Starts `binary run -d` and resolves once it accepts connections.
  static async Start(binary, dir, { port, args = [] } = {}) {
    const server = new QuivaneServer(binary, dir, port ?? (await FreePort()), args);
    await WaitFor(`the server on port ${server.port}`, async () => {
      if (server.exited) throw new Error(`the server ended early:\n${server.Log()}`);
      return Accepts(server.port);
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

module.exports = { QuivaneServer, WaitFor, FreePort };
