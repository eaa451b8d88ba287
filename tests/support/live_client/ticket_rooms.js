// A page's live client of support tickets: sends the join events it is given in their order,
// then records every ticket event it receives until the test sends "done", and prints them as
// one JSON line {"events": ["<event>:<ticket_id>:<kind>", ...]}, where <kind> is "reply",
// "status", "priority", "department" or "new" (a new ticket's notice).
// Usage: node ticket_rooms.js <base url>, with SCENARIO_COOKIE (the Cookie header, may be empty),
// SCENARIO_ORIGIN (an Origin header, may be empty) and SCENARIO_JOINS (a JSON list of
// [event, data] pairs).
"use strict";
const { io } = require("socket.io-client");

const headers = { Cookie: process.env.SCENARIO_COOKIE || "" };
if (process.env.SCENARIO_ORIGIN) headers.Origin = process.env.SCENARIO_ORIGIN;
const socket = io(process.argv[2], { extraHeaders: headers, reconnection: false, timeout: 10000 });
const events = [];

function finish(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
  socket.disconnect();
  setTimeout(() => process.exit(0), 300);
}

function kind(payload) {
  if ("reply" in payload) return "reply";
  for (const field of ["status", "priority", "department"]) {
    if (`new_${field}` in payload) return field;
  }
  return "new";
}

socket.on("connect", () => {
  for (const [event, data] of JSON.parse(process.env.SCENARIO_JOINS || "[]")) {
    if (data === null) socket.emit(event);
    else socket.emit(event, data);
  }
});
socket.on("connect_error", (error) => finish({ error: String(error) }));
for (const event of ["ticket_reply", "ticket_status_change", "ticket_priority_change",
                     "ticket_department_change", "ticket_notification"]) {
  socket.on(event, (payload) => events.push(`${event}:${payload.ticket_id}:${kind(payload)}`));
}
socket.on("done", () => finish({ events }));
setTimeout(() => finish({ error: "timed out", events }), 60000).unref();
