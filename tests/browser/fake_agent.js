// A fake node agent for the page tests: an HTTP server on <address>:7506 of loopback that keeps
// the JSON bodies it is sent and answers each request with what `answer(method, body)` gives.
"use strict";
const http = require("node:http");

async function startFakeAgent(address, answer) {
  const bodies = [];
  const agent = http.createServer((request, response) => {
    let text = "";
    request.on("data", (chunk) => { text += chunk; });
    request.on("end", () => {
      const body = request.method === "GET" ? null : JSON.parse(text || "{}");
      if (body) bodies.push(body);
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(answer(request.method, body)));
    });
  });
  await new Promise((resolve) => agent.listen(7506, address, resolve));
  return { bodies, close: () => agent.close() };
}

module.exports = { startFakeAgent };
