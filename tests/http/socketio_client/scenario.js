// Plays one client scenario against the live channel and prints what it saw as one JSON line.
// Usage: node scenario.js <echo|rooms|namespace|probe|held> <base url> [transports, comma-separated]
"use strict";
const { io } = require("socket.io-client");

const [mode, base, transportList] = process.argv.slice(2);
const transports = transportList ? transportList.split(",") : ["polling", "websocket"];

function open(path = "/") {
  return io(base + path, {
    transports,
    extraHeaders: process.env.SCENARIO_COOKIE ? { Cookie: process.env.SCENARIO_COOKIE } : {},
    reconnection: false,
    rejectUnauthorized: false,
    timeout: 10000,
  });
}

function connected(socket) {
  return new Promise((resolve, reject) => {
    socket.on("connect", () => resolve(socket));
    socket.on("connect_error", reject);
  });
}

// The transport the client ends on: for the default list, after the upgrade to WebSocket.
function settled(socket) {
  const engine = socket.io.engine;
  if (transports.length < 2 || engine.transport.name === "websocket") return Promise.resolve();
  return new Promise((resolve) => engine.once("upgrade", () => resolve()));
}

function finish(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
  process.exit(0);
}

// Disconnects and gives the closing packets a moment to leave before the process ends.
function leave(sockets, result) {
  sockets.forEach((s) => s.disconnect());
  setTimeout(() => finish(result), 300);
}

async function echo() {
  const socket = open();
  const greetings = [];
  socket.on("greeting", (data) => greetings.push(data));
  await connected(socket);
  await settled(socket);
  const ack = await socket.timeout(5000).emitWithAck("echo", { n: 1, text: "h\u00e9llo" });
  // A handler without a value still answers the acknowledgement, with no argument.
  const bare = await socket.timeout(5000).emitWithAck("ready").then((a) => (a === undefined ? "none" : a),
    () => "no answer");
  const result = { id: socket.id, transport: socket.io.engine.transport.name, ack, bare, greetings };
  leave([socket], result);
}

// Two clients; the first joins room "ops". The test then emits "news" to the room and "done"
// to everyone from its own thread; each client reports the events it got up to "done".
async function rooms() {
  const members = [open(), open()];
  const seen = [[], []];
  await Promise.all(members.map(connected));
  await Promise.all(members.map(settled));
  const done = members.map(
    (socket, i) =>
      new Promise((resolve) => {
        socket.on("news", (data) => seen[i].push(data));
        socket.on("done", () => resolve());
      })
  );
  await members[0].timeout(5000).emitWithAck("join", { room: "ops" });
  await Promise.all(done);
  const result = { ids: members.map((s) => s.id), seen };
  leave(members, result);
}

async function namespace() {
  const socket = open("/elsewhere");
  try {
    await connected(socket);
    finish({ connected: true });
  } catch (error) {
    finish({ connected: false, message: error.message });
  }
}

// Sends one event (name and JSON data from SCENARIO_EVENT and SCENARIO_DATA), then asks the
// server with "probe" which rooms the client is in.
async function probe() {
  const socket = open();
  await connected(socket);
  await settled(socket);
  socket.emit(process.env.SCENARIO_EVENT, JSON.parse(process.env.SCENARIO_DATA || "null"));
  const rooms = await socket.timeout(5000).emitWithAck("probe", null);
  leave([socket], { id: socket.id, rooms });
}

// Stays connected until the server ends the connection; reports the reason.
async function held() {
  const socket = open();
  await connected(socket);
  await settled(socket);
  socket.emit("ready");
  const reason = await new Promise((resolve) => socket.on("disconnect", resolve));
  finish({ reason });
}

// For each packet of SCENARIO_PACKETS (a JSON list of texts; one that starts with "binary:" goes
// as a binary frame of the rest), a WebSocket of its own that joins the channel, sends the packet
// and reports whether the server then closed the connection.
async function raw() {
  const WebSocket = require("ws");
  const url = base.replace(/^http/, "ws") + "/socket.io/?EIO=4&transport=websocket";
  const one = (packet) =>
    new Promise((resolve) => {
      const ws = new WebSocket(url, { rejectUnauthorized: false });
      let joined = false;
      const quiet = setTimeout(() => {
        ws.terminate();
        resolve(false);
      }, 3000);
      ws.on("message", (data) => {
        const text = data.toString();
        if (text.startsWith("0")) ws.send("40");
        if (text.startsWith("40") && !joined) {
          joined = true;
          if (packet.startsWith("binary:")) ws.send(Buffer.from(packet.slice(7)));
          else ws.send(packet);
        }
      });
      ws.on("close", () => {
        clearTimeout(quiet);
        resolve(joined);
      });
      ws.on("error", () => {});
    });
  const closed = {};
  for (const packet of JSON.parse(process.env.SCENARIO_PACKETS || "[]")) closed[packet] = await one(packet);
  finish({ closed });
}

const scenarios = { echo, rooms, namespace, probe, held, raw };
const timer = setTimeout(() => finish({ error: "scenario timed out" }), 20000);
timer.unref();
scenarios[mode]().catch((error) => finish({ error: String(error) }));
