// The router page's outbounds and load balancers: a share link imported with its live progress
// list, a subscription (served on loopback) whose one refused line is listed as failed, a delay
// test through the sing-box API (a fake on loopback) and the test of all, a load balancer built
// from the member picker, an outbound switched off, and the load balancer and an outbound
// deleted (confirmed). sing-box is a stand-in at its path whose check refuses an outbound tagged
// "refused". Screenshots: routing_outbounds-filled and -done, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { pageTest, limit } = require("./harness");

const CLASH_ADDRESS = "127.1.2.10";
const SUBSCRIPTION_ADDRESS = "127.1.2.11";
const link = (tag, host = "203.0.113.7") => `vless://uuid-1@${host}:443?security=none#${tag}`;

// Answers every delay test with 42 ms, and the subscription of each view: a good line and one
// that the sing-box check refuses.
const clash = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ delay: 42 }));
});
const subscriptions = http.createServer((req, res) => {
  const view = req.url.split("/").pop();
  res.writeHead(200, { "Content-Type": "text/plain" });
  res.end(`${link(`sub-ok-${view}`, "203.0.113.8")}\n${link(`refused-${view}`)}\n`);
});
const listen = (server, address) => new Promise((resolve) => server.listen(0, address, () => {
  server.unref();
  resolve(server.address().port);
}));

function plantSingbox(panel) {
  const binary = panel.sys("/usr/local/bin/tarvo-singbox");
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  fs.mkdirSync(panel.sys("/etc/tarvo-singbox"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/tarvo-singbox/config.json"), "{}");
  fs.writeFileSync(binary, "#!/bin/sh\n" +
    `printf '%s\\n' "tarvo-singbox $*" >> '${panel.calls}'\n` +
    'if [ "$1" = check ]; then\n' +
    '  if grep -q \'"tag": "refused\' "$3"; then echo "outbound refused: invalid uuid" >&2; exit 1; fi\n' +
    "  exit 0\nfi\nexit 1\n", { mode: 0o755 });
}

const text = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());

// The visible entry of an outbound: its table row on a desktop, its card on a phone.
const entry = (view, tag) => (view.name === "desktop" ? `#routing-nodes tr.routing-node[data-tag="${tag}"]`
  : `#routing-nodes .routing-node-card[data-tag="${tag}"]`);

async function clickIn(page, at, selector) {
  await page.$eval(at, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`${at} ${selector}`);
}

// Runs `action` and waits until the element `id` counted one more `counter`.
async function counted(page, id, counter, action) {
  const before = await page.$eval(`#${id}`, (e, c) => Number(e.dataset[c] || 0), counter);
  await action();
  await page.waitForFunction((i, c, n) => Number(document.getElementById(i).dataset[c] || 0) > n
    && !document.querySelector("[aria-busy=true]"), {}, id, counter, before);
}

// The newest message's text, and whether it is a success.
const lastMessage = (page) => page.$eval("#routing-messages .alert", (a) => ({
  text: a.textContent.trim(), good: a.classList.contains("alert-success"),
}));

async function importLink(page, url) {
  await page.$eval("#routing-import-url", (input) => { input.value = ""; });
  await page.type("#routing-import-url", url);
  await counted(page, "routing-outbounds", "imports", () => page.click("#routing-import-submit"));
}

const progressLines = (page) => page.$$eval("#routing-import-events li", (lines) => lines.map((l) => l.textContent.trim()));
// The progress comes over the live channel and may follow the reply: the lines once one of
// them starts with each of `starts`.
async function progressUntil(page, ...starts) {
  await page.waitForFunction((texts) => {
    const lines = [...document.querySelectorAll("#routing-import-events li")].map((l) => l.textContent.trim());
    return texts.every((t) => lines.some((l) => l.startsWith(t)));
  }, { timeout: limit(120000) }, starts);
  return progressLines(page);
}

let subscriptionBase;

// Ticks a box of a list that a load may draw anew between the scroll and the click (the list
// keeps what is ticked when it is drawn anew): clicked again until it is ticked.
async function tick(page, selector) {
  for (let tries = 0; tries < 5; tries++) {
    if (await page.$eval(selector, (box) => box.checked)) return;
    await page.$eval(selector, (box) => box.scrollIntoView({ block: "center" }));
    await page.click(selector);
  }
  assert.ok(await page.$eval(selector, (box) => box.checked), `${selector} stays unticked`);
}

pageTest("routing_outbounds", async (panel) => {
  plantSingbox(panel);
  await panel.eachView(async (page, view) => {
    const name = view.name;
    page.on("dialog", (dialog) => dialog.accept());
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/routing_management");
    await page.waitForFunction(() => Number(document.getElementById("routing-outbounds").dataset.loads) > 0
      && Number(document.getElementById("routing-groups").dataset.loads) > 0
      && document.body.dataset.live === "joined");

    // A share link: stored, applied, its progress shown as it came.
    await importLink(page, link(`alpha-${name}`));
    assert.deepEqual(await lastMessage(page), { text: `Outbound "alpha-${name}" added.`, good: true });
    assert.deepEqual(await progressUntil(page, "Done:"), ["Applying the router configuration…", "Done: 1 added, 0 skipped, 0 failed."]);
    await page.waitForSelector(entry(view, `alpha-${name}`), { visible: true });

    // The same link again: refused, nothing stored.
    await importLink(page, link(`alpha-${name}`));
    assert.deepEqual(await lastMessage(page), { text: `An outbound with tag "alpha-${name}" already exists.`, good: false });

    // A subscription: one line kept, the other refused by its own check.
    await importLink(page, `${subscriptionBase}/sub/${name}`);
    assert.deepEqual(await lastMessage(page), { text: "1 outbound(s) added from subscription. 1 failed.", good: true });
    const lines = await progressUntil(page, `2/2: "refused-${name}" failed`,
      `"refused-${name}": outbound refused`);
    assert.deepEqual(lines.slice(0, 3), ["Fetching the subscription…", "2 link(s) found.", `1/2: "sub-ok-${name}" added`]);
    assert.ok(lines.includes(`2/2: "refused-${name}" failed`), lines.join(" | "));
    assert.ok(lines.includes(`"refused-${name}": outbound refused: invalid uuid`), lines.join(" | "));
    await page.waitForSelector(entry(view, `sub-ok-${name}`), { visible: true });

    // Delay tests: one outbound, then all.
    await clickIn(page, entry(view, `alpha-${name}`), 'button[data-action="test-delay"]');
    await page.waitForFunction((at) => document.querySelector(`${at} .routing-node-delay`).textContent === "42 ms", {}, entry(view, `alpha-${name}`));
    await page.click("#routing-test-all");
    await page.waitForFunction((at) => document.querySelector(`${at} .routing-node-delay`).textContent === "42 ms", {}, entry(view, `sub-ok-${name}`));

    // A load balancer over both, picked from the active outbounds.
    await page.type("#routing-group-name", `lb-${name}`);
    for (const tag of [`alpha-${name}`, `sub-ok-${name}`]) {
      await tick(page, `#routing-group-members input[value="${tag}"]`);
    }
    await counted(page, "routing-groups", "loads", () => page.click("#routing-group-submit"));
    assert.deepEqual(await lastMessage(page), { text: `Load balancer "lb-${name}" created.`, good: true });
    const card = `.routing-group-card[data-name="lb-${name}"]`;
    assert.deepEqual(await page.$$eval(`${card} .routing-group-member`, (m) => m.map((e) => e.textContent)),
      [`alpha-${name}`, `sub-ok-${name}`]);
    const stored = panel.sql("SELECT node_tags_json FROM routing_group WHERE name = ?", [`lb-${name}`]).rows;
    assert.deepEqual(stored, [[`["alpha-${name}", "sub-ok-${name}"]`]]);

    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#routing-import-url");
    await panel.screenshot(page, "filled");

    // Switched off: no longer offered as a member.
    await counted(page, "routing-groups", "loads", () => clickIn(page, entry(view, `sub-ok-${name}`), 'button[data-action="toggle"]'));
    assert.equal(await text(page, `${entry(view, `sub-ok-${name}`)} button[data-action="toggle"]`), "Enable");
    assert.equal(await page.$(`#routing-group-members input[value="sub-ok-${name}"]`), null);

    // Deleted, confirmed: the load balancer, then an outbound.
    await counted(page, "routing-groups", "loads", () => clickIn(page, card, 'button[data-action="delete-group"]'));
    assert.equal(await page.$(card), null);
    assert.deepEqual(await lastMessage(page), { text: `Load balancer "lb-${name}" deleted.`, good: true });
    await counted(page, "routing-outbounds", "loads", () => clickIn(page, entry(view, `sub-ok-${name}`), 'button[data-action="delete"]'));
    assert.equal(await page.$(entry(view, `sub-ok-${name}`)), null);
    assert.deepEqual(panel.sql("SELECT tag FROM routing_node WHERE tag LIKE ?", [`%-${name}`]).rows, [[`alpha-${name}`]]);

    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "done");
  });
  const checks = panel.standinCalls().filter((l) => l.startsWith("tarvo-singbox check"));
  assert.ok(checks.length >= 4, checks.join("\n"));
}, {
  install: async () => {
    const clashPort = await listen(clash, CLASH_ADDRESS);
    subscriptionBase = `http://${SUBSCRIPTION_ADDRESS}:${await listen(subscriptions, SUBSCRIPTION_ADDRESS)}`;
    return {
      singbox_clash_api_base: `http://${CLASH_ADDRESS}:${clashPort}`,
      dns_ir_candidates: ["127.1.2.12"],
      connectivity_check_url: "http://127.1.2.13/generate_204",
    };
  },
});
