#!/usr/bin/env node
// Publishes the messages given as arguments (or each line of standard input)
// under one type.
//
//   node publisher.js --type news hello world
//   tail -f app.log | node publisher.js --type logs
"use strict";
const readline = require("node:readline");
const { parseArgs } = require("node:util");
const WebSocket = require("ws");

const { values, positionals } = parseArgs({
  options: {
    server: { type: "string", default: "ws://localhost:8080" },
    type: { type: "string", default: "demo" },
  },
  allowPositionals: true,
});

// The server never sends a publisher anything; the socket only carries our
// messages out.
const url = `${values.server.replace(/\/+$/, "")}/send/${encodeURIComponent(values.type)}`;
const socket = new WebSocket(url);
socket.on("error", (error) => {
  console.error(`${url}: ${error.message}`);
  process.exitCode = 1;
});
socket.on("open", async () => {
  const lines = positionals.length > 0 ? positionals : readline.createInterface({ input: process.stdin });
  for await (const line of lines) socket.send(line);
  socket.close(1000);
});
