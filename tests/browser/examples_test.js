// Runs the Python and Node examples against the real server in persistent
// mode: both publishers reach both subscribers, and a subscriber that comes
// back with its id gets what was published while it was away. Then in live
// mode, where the subscribers resume: after a server restart they come back
// with their last position, say that an unknown number of messages were
// missed, and get what the new server holds.
//
//   node examples_test.js <quivane binary> <examples folder> <output folder> <python3>
"use strict";
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { QuivaneServer, WaitFor } = require("./quivane_server");

// A child whose output lines are kept; ends with the test.
class Client {
  constructor(command, args) {
    this.lines = [];
    this.errors = "";
    this.child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
    this.exit = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    let pending = "";
    this.child.stdout.on("data", (chunk) => {
      const parts = (pending + chunk).split("\n");
      pending = parts.pop();
      this.lines.push(...parts);
    });
    this.child.stderr.on("data", (chunk) => { this.errors += chunk; });
  }

  // Message texts without the time in front.
  Messages() {
    return this.lines.map((line) => line.replace(/^\d{2}:\d{2}:\d{2}\.\d{3} /, ""));
  }

  async Stop() {
    this.child.kill("SIGKILL");
    await this.exit;
  }
}

async function LiveModeResumes(binary, outputDir, pyAt, jsAt) {
  let server = await QuivaneServer.Start(binary, outputDir, { args: ["-i", "0"] });
  const serverUrl = `ws://127.0.0.1:${server.port}`;
  const clients = [];
  const run = async (client) => {
    clients.push(client);
    assert.equal(await client.exit, 0, client.errors);
  };
  const publish = (text) => run(pyAt("publisher.py", "--server", serverUrl, "--type", "news", text));
  try {
    const pySubscriber = pyAt("subscriber.py", "--server", serverUrl, "--type", "news");
    const jsSubscriber = jsAt("subscriber.js", "--server", serverUrl, "--type", "news");
    clients.push(pySubscriber, jsSubscriber);
    await WaitFor("both subscribers connected", () =>
      pySubscriber.errors.includes("subscribed:") && jsSubscriber.errors.includes("subscribed:"));
    // Registered before the handshake's answer: the first message reaches both.
    await publish("before the restart");
    await WaitFor("the first live message at both subscribers", () =>
      [pySubscriber, jsSubscriber].every((c) => c.Messages().includes("before the restart")));

    await server.Stop();
    server = await QuivaneServer.Start(binary, path.join(outputDir, "restarted"),
                                       { port: server.port, args: ["-i", "0"] });
    // Published before they are back: the new server holds it for them.
    await publish("after the restart");
    const notice = "[missed an unknown number of message(s) while away]";
    for (const subscriber of [pySubscriber, jsSubscriber]) {
      await WaitFor("the notice and the held message", () => subscriber.Messages().includes("after the restart"));
      const lines = subscriber.Messages();
      assert.ok(lines.indexOf(notice) >= 0 && lines.indexOf(notice) < lines.indexOf("after the restart"),
                `the notice comes first:\n${lines.join("\n")}`);
      assert.match(subscriber.errors, /after=[0-9a-f]{16}%3A1%3A1/, "it came back with its position");
      assert.equal(lines.filter((line) => line === "before the restart").length, 1);
    }
  } catch (error) {
    console.error(`server log:\n${server.Log()}`);
    for (const client of clients) console.error(`${client.child.spawnargs.join(" ")}:\n${client.lines.join("\n")}\n${client.errors}`);
    throw error;
  } finally {
    for (const client of clients) await client.Stop();
    await server.Stop();
  }
}

async function Main() {
  const [binary, examples, outputDir, python = "python3"] = process.argv.slice(2);
  fs.rmSync(outputDir, { recursive: true, force: true });
  fs.mkdirSync(outputDir, { recursive: true });
  const server = await QuivaneServer.Start(binary, outputDir, { args: ["-p", "-i", "0"] });
  const serverUrl = `ws://127.0.0.1:${server.port}`;
  const py = (script, ...args) => new Client(python, [path.join(examples, "python", script), "--server", serverUrl, ...args]);
  const js = (script, ...args) => new Client(process.execPath, [path.join(examples, "node", script), "--server", serverUrl, ...args]);
  const clients = [];
  const publish = async (client) => {
    clients.push(client);
    assert.equal(await client.exit, 0, client.errors);
  };
  try {
    const pySubscriber = py("subscriber.py", "--type", "news", "--subscriber-id", "py-reader");
    const jsSubscriber = js("subscriber.js", "--type", "news", "--subscriber-id", "js-reader");
    clients.push(pySubscriber, jsSubscriber);
    await WaitFor("both subscribers connected", () =>
      pySubscriber.errors.includes("subscribed:") && jsSubscriber.errors.includes("subscribed:"));
    // An id is subscribed a moment after its socket opens; until a message
    // reaches both, keep publishing.
    await WaitFor("a first message at both subscribers", async () => {
      await publish(py("publisher.py", "--type", "news", "ping"));
      return pySubscriber.Messages().includes("ping") && jsSubscriber.Messages().includes("ping");
    });

    await pySubscriber.Stop();
    await publish(py("publisher.py", "--type", "news", "while away 1"));
    await publish(js("publisher.js", "--type", "news", "while away 2"));
    await publish(js("publisher.js", "--type", "sport", "another type"));

    const isNews = (message) => message.startsWith("while away");
    await WaitFor("the node subscriber's live messages", () => jsSubscriber.Messages().filter(isNews).length === 2);
    assert.deepEqual(jsSubscriber.Messages().filter(isNews), ["while away 1", "while away 2"]);

    const back = py("subscriber.py", "--type", "news", "--subscriber-id", "py-reader");
    clients.push(back);
    await WaitFor("the messages kept for the returning subscriber", () => back.Messages().filter(isNews).length === 2);
    assert.deepEqual(back.Messages().filter(isNews), ["while away 1", "while away 2"]);
    for (const client of [pySubscriber, jsSubscriber, back]) {
      assert.ok(!client.Messages().includes("another type"), "a subscriber of news got a message of sport");
    }
    assert.match(jsSubscriber.lines[0], /^\d{2}:\d{2}:\d{2}\.\d{3} ping$/, "each line starts with the time");
  } catch (error) {
    console.error(`server log:\n${server.Log()}`);
    for (const client of clients) console.error(`${client.child.spawnargs.join(" ")}:\n${client.lines.join("\n")}\n${client.errors}`);
    throw error;
  } finally {
    for (const client of clients) await client.Stop();
    await server.Stop();
  }
  await LiveModeResumes(binary, path.join(outputDir, "live"), py, js);
  console.log("examples: python and node publishers and subscribers passed");
}

Main().catch((error) => {
  console.error(error);
  process.exit(1);
});
