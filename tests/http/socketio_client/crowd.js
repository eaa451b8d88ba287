// A crowd of stock Socket.IO clients on long polling from one address, each sending an event
// with an acknowledgement every second while its poll waits, and reconnecting as the library
// does. After the given seconds it prints what the crowd saw as one JSON line:
//   clients, connected (at the end), connects, lost (joined sessions that ended without the
//   client leaving), refused (requests answered 503: handshakes past the channel's share),
//   resets (requests whose connection failed with no answer), other (any other error or end,
//   with the count of each in others), reasons (why the lost sessions ended), acks (answered),
//   unanswered.
// Usage: node crowd.js <base url> <clients> <seconds> [stagger ms between clients, default 5
// [keep-alive: each client keeps its connections open between requests, as a browser does]]
"use strict";
const http = require("http");
const { io } = require("socket.io-client");

const [base, count, seconds, stagger, keepAlive] = process.argv.slice(2);
const clients = Number(count);
const figures = {
  clients,
  connected: 0,
  connects: 0,
  lost: 0,
  refused: 0,
  resets: 0,
  other: 0,
  acks: 0,
  unanswered: 0,
  reasons: {},
  others: {},
};
const sockets = [];

// A refusal's answer status (the transport error's description): 0 when the connection failed.
function failure(error) {
  const status = error && typeof error.description === "number" ? error.description : null;
  if (status === 503) ++figures.refused;
  else if (status === 0) ++figures.resets;
  else {
    ++figures.other;
    const what = JSON.stringify(error && error.message ? error.message : error);
    figures.others[what] = (figures.others[what] || 0) + 1;
  }
}

function start() {
  const options = { transports: ["polling"], timeout: 20000 };
  if (keepAlive === "keep-alive") options.agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
  const socket = io(base, options);
  sockets.push(socket);
  let joined = false;
  socket.on("connect", () => {
    joined = true;
    ++figures.connects;
  });
  socket.on("connect_error", failure);
  // A session that ends before its client joined failed like a handshake; one that ends after
  // is lost.
  socket.on("disconnect", (reason, details) => {
    if (reason === "io client disconnect") return;
    if (joined) {
      ++figures.lost;
      figures.reasons[reason] = (figures.reasons[reason] || 0) + 1;
    }
    joined = false;
    if (details && typeof details.description === "number") failure(details);
    else failure(details || reason);
  });
  let n = 0;
  setInterval(() => {
    if (!socket.connected) return;
    socket
      .timeout(15000)
      .emitWithAck("echo", { n: ++n })
      .then(
        () => ++figures.acks,
        () => ++figures.unanswered
      );
  }, 1000);
}

for (let i = 0; i < clients; ++i) setTimeout(start, i * Number(stagger || 5));

setTimeout(() => {
  figures.connected = sockets.filter((s) => s.connected).length;
  process.stdout.write(JSON.stringify(figures) + "\n");
  sockets.forEach((s) => s.disconnect());
  setTimeout(() => process.exit(0), 300);
}, Number(seconds) * 1000);
