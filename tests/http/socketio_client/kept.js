// Stock Socket.IO clients from one address, each on two kept-alive polling connections as a
// browser holds them (one refused while the address's share is full tries again, as the library
// does), and a newcomer's handshake on a connection of its own; prints what they saw as one JSON
// line.
//   upgrade: the clients move to the WebSocket (on connections of its own), leaving their polling
//     connections idle; then the newcomer. Prints clients, upgraded, idle (polling connections
//     left open), newcomer (its answer's status) and acks (events answered over the WebSockets
//     after it).
//   close: the clients stay on polling; the newcomer comes while they poll (while_polling), and
//     again once every client has left and its connections are idle (after_close). Prints
//     clients, connected, open (polling connections while they poll), idle, while_polling and
//     after_close.
// Usage: node kept.js <base url> <clients> <upgrade|close>; KEPT_COOKIE, when set, is the Cookie
// header of every request (a signed-in panel session).
"use strict";
const http = require("http");
const { io } = require("socket.io-client");

const [base, count, mode] = process.argv.slice(2);
const clients = Number(count);
const cookie = process.env.KEPT_COOKIE;
const headers = cookie ? { Cookie: cookie } : {};

function sockets(agent, pool) {
  return Object.values(agent[pool]).reduce((n, list) => n + list.length, 0);
}

// Resolves once `done()` holds, looked at every 20 ms; rejects after 30 s.
function until(done, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const timer = setInterval(() => {
      if (done()) {
        clearInterval(timer);
        resolve();
      } else if (Date.now() - started > 30000) {
        clearInterval(timer);
        reject(new Error("timed out waiting for " + what));
      }
    }, 20);
  });
}

function newcomer() {
  return new Promise((resolve) => {
    const request = http.get(
      base + "/socket.io/?EIO=4&transport=polling",
      { agent: false, headers },
      (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      }
    );
    request.on("error", () => resolve(0));
  });
}

function finish(result, all) {
  process.stdout.write(JSON.stringify(result) + "\n");
  all.forEach((c) => c.socket.disconnect());
  setTimeout(() => process.exit(0), 300);
}

async function main() {
  const all = [];
  for (let i = 0; i < clients; ++i) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    const socket = io(base, {
      transports: mode === "upgrade" ? ["polling", "websocket"] : ["polling"],
      agent,
      transportOptions: { websocket: { agent: false } },
      extraHeaders: headers,
      timeout: 20000,
    });
    const client = { agent, socket, connected: false, upgraded: false };
    socket.on("connect", () => (client.connected = true));
    socket.io.on("open", () => socket.io.engine.on("upgrade", () => (client.upgraded = true)));
    all.push(client);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const result = { clients };
  if (mode === "upgrade") {
    await until(() => all.every((c) => c.connected && c.upgraded), "the upgrades");
    await until(() => all.every((c) => sockets(c.agent, "sockets") === 0), "idle connections");
    result.upgraded = all.filter((c) => c.upgraded).length;
    result.idle = all.reduce((n, c) => n + sockets(c.agent, "freeSockets"), 0);
    result.newcomer = await newcomer();
    const acks = await Promise.all(
      all.map((c) =>
        c.socket
          .timeout(10000)
          .emitWithAck("echo", { n: 1 })
          .then(
            () => 1,
            () => 0
          )
      )
    );
    result.acks = acks.reduce((a, b) => a + b, 0);
  } else {
    // Each client's poll waits on one connection, its other one is idle between sends.
    const polling = (c) => sockets(c.agent, "sockets") === 1 && sockets(c.agent, "freeSockets") === 1;
    await until(() => all.every((c) => c.connected && polling(c)), "the waiting polls");
    result.connected = all.filter((c) => c.connected).length;
    result.open = all.reduce((n, c) => n + sockets(c.agent, "sockets") + sockets(c.agent, "freeSockets"), 0);
    result.while_polling = await newcomer();
    all.forEach((c) => c.socket.disconnect());
    // The close is sent and the waiting poll answered: the server has ended every session.
    await until(() => all.every((c) => sockets(c.agent, "sockets") === 0), "idle connections");
    result.idle = all.reduce((n, c) => n + sockets(c.agent, "freeSockets"), 0);
    result.after_close = await newcomer();
  }
  finish(result, all);
}

main().catch((error) => {
  process.stdout.write(JSON.stringify({ error: String(error) }) + "\n");
  process.exit(0);
});
