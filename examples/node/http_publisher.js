#!/usr/bin/env node
// Publishes each message given (or each line of standard input) with one HTTP
// request through Node's built-in fetch (no package needed), and prints the
// server's answer: the message's position and how far it got ("taken",
// "stored", "replica").
//
//   node http_publisher.js --type news "hello" "world"
//   node http_publisher.js --type orders --key order-8812 "paid"
//
// With --key the request carries an Idempotency-Key and is sent twice, as a
// retry after a lost answer would be: both answers are the same, and the
// message is published once. With --secret FILE it presents the server's
// --secretfile secret. fetch keeps its connections alive between requests.
"use strict";
const fs = require("node:fs");
const readline = require("node:readline");

function parseArgs(argv) {
  const args = { server: "http://localhost:8080", type: "demo", key: null, secret: null, messages: [] };
  for (let i = 0; i < argv.length; ++i) {
    const flag = argv[i];
    if (["--server", "--type", "--key", "--secret"].includes(flag)) {
      args[flag.slice(2)] = argv[++i];
    } else {
      args.messages.push(flag);
    }
  }
  return args;
}

async function publish(args, secret, message, key) {
  const headers = { "Content-Type": "text/plain; charset=utf-8" };
  if (key) headers["Idempotency-Key"] = key;
  if (secret) headers.Authorization = `Bearer ${secret}`;
  const url = `${args.server.replace(/\/$/, "")}/publish/${encodeURIComponent(args.type)}`;
  const answer = await fetch(url, { method: "POST", body: message, headers });
  // Refusals are plain text: "message of ... bytes exceeds the limit ..."
  if (!answer.ok) throw new Error(`refused with ${answer.status}: ${(await answer.text()).trim()}`);
  return answer.json();
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const secret = args.secret ? fs.readFileSync(args.secret, "utf8").split(/\r?\n/)[0] : null;
  const messages = args.messages.length > 0
    ? args.messages
    : readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  let i = 0;
  for await (const message of messages) {
    const key = args.key ? `${args.key}-${i}` : null;
    for (let attempt = 0; attempt < (key ? 2 : 1); ++attempt) {
      const answer = await publish(args, secret, message, key);
      console.log(`${JSON.stringify(message)}: position ${answer.pos}, ${answer.reached}`);
    }
    ++i;
  }
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
