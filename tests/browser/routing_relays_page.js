// The router page's relays section, on the real program: a relay added through its dialog, its
// SSH test, its installation polled to the end, an edit whose password field starts empty, a
// tunnel to a sing-box inbound added and tested against a listener on the relay's loopback
// address, then the tunnel and the relay deleted. The relay's SSH is the harness's recording
// sshpass stand-in (every remote command succeeds); the panel side's haproxy, apt-get and firewall
// batch are stand-ins too. Screenshots: routing_relays-filled, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { pageTest, limit } = require("./harness");

const RELAY_HOST = "127.1.5.1";

// The last message the page showed, once it is `expected`.
async function message(page, expected) {
  try {
    await page.waitForFunction((text) => {
      const shown = document.querySelector("#routing-messages .alert span");
      return shown && shown.textContent === text;
    }, { timeout: limit(60000) }, expected);
  } catch (error) {
    const shown = await page.$$eval("#routing-messages .alert span", (s) => s.map((e) => e.textContent));
    throw new Error(`expected the message "${expected}", the page shows ${JSON.stringify(shown)}`);
  }
}

// The relay dialog is open and has taken the focus (typing before that would lose keys to the
// dialog's own focus move).
async function opened(page) {
  await page.waitForSelector("#relay-modal.show");
  await page.waitForFunction(() => document.querySelector("#relay-modal").contains(document.activeElement));
}

// The relay dialog has closed, its backdrop gone.
async function closed(page) {
  await page.waitForSelector("#relay-modal", { hidden: true });
  await page.waitForFunction(() => !document.querySelector(".modal-backdrop"));
}

async function listen(port) {
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.on("error", reject);
    server.listen(port, RELAY_HOST, resolve);
  });
  return server;
}

pageTest("routing_relays", async (panel) => {
  for (const tool of ["haproxy", "apt-get", "iptables-restore", "iptables-save"]) {
    fs.writeFileSync(path.join(panel.sys("/bin"), tool), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  }
  fs.mkdirSync(panel.sys("/etc/systemd/system"), { recursive: true });
  const { lastrowid: inboundId } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0)");

  let publicPort = 40443;
  await panel.eachView(async (page, view) => {
    const scope = view.name === "phone" ? "#relay-cards" : "#relay-rows";
    const tunnelScope = view.name === "phone" ? "#tunnel-cards" : "#tunnel-rows";
    const name = `edge-${view.name}`;
    page.on("dialog", (dialog) => dialog.accept());
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/routing_management");
    await page.waitForSelector("#relays-empty:not([hidden])");

    // Add through the dialog.
    await page.click("#relay-add-button");
    await opened(page);
    assert.equal(await page.$eval("#relay-password", (i) => i.value), "");
    await page.type("#relay-name", name);
    await page.type("#relay-host", RELAY_HOST);
    await page.type("#relay-port", "2222");
    await page.type("#relay-password", "relay pass");
    await page.click("#relay-save");
    await message(page, `Relay "${name}" added.`);
    await closed(page);
    const row = `${scope} [data-relay]`;
    await page.waitForSelector(row);
    const relayId = await page.$eval(row, (r) => r.dataset.relay);
    const inRow = (what) => `${scope} [data-relay="${relayId}"] ${what}`;
    assert.equal(await page.$eval(inRow("[data-status]"), (b) => b.textContent), "unknown");
    assert.equal(panel.sql("SELECT ssh_password_enc FROM routing_relay WHERE id = ?", [relayId]).rows[0][0]
      .includes("relay pass"), false, "the password is stored only as a token");

    // The SSH test, then the installation polled stage by stage to its end.
    await panel.press(page, inRow('[data-action="test-ssh"]'));
    await message(page, "SSH connection succeeded.");
    await page.waitForSelector(inRow('[data-status="reachable"]'));
    await panel.press(page, inRow('[data-action="provision"]'));
    await message(page, "haproxy installed -- will start automatically once you add a tunnel.");
    await page.waitForSelector(inRow('[data-status="active"]'));
    assert.match(await page.$eval(inRow(".relay-progress"), (p) => p.textContent), /Stage 6 of 6/);

    // An edit: the password field starts empty and is left so.
    await panel.press(page, inRow('[data-action="edit"]'));
    await opened(page);
    assert.equal(await page.$eval("#relay-password", (i) => i.value), "");
    assert.equal(await page.$eval("#relay-name", (i) => i.value), name);
    await page.$eval("#relay-user", (i) => { i.value = ""; });
    await page.type("#relay-user", "ops");
    await page.click("#relay-save");
    await message(page, `Relay "${name}" updated.`);
    await closed(page);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent
      .includes("ops"), {}, row);

    // A tunnel from the relay's public port to the inbound, and its reachability.
    publicPort += 1;
    await page.select("#tunnel-relay", relayId);
    await page.select("#tunnel-inbound", String(inboundId));
    await page.type("#tunnel-port", String(publicPort));
    await page.click("#tunnel-add-button");
    await message(page, "Tunnel deployed and active.");
    const tunnel = `${tunnelScope} [data-tunnel]`;
    await page.waitForSelector(`${tunnel} [data-status="active"]`);
    assert.match(await page.$eval(tunnel, (t) => t.textContent), /vless-main/);
    const listener = await listen(publicPort);
    try {
      await panel.press(page, `${tunnel} [data-action="test-tunnel"]`);
      await message(page, "Public port is reachable.");
    } finally {
      listener.close();
    }
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "filled");

    // Deleting the tunnel, then the relay.
    await panel.press(page, `${tunnel} [data-action="delete-tunnel"]`);
    await message(page, "Tunnel deleted.");
    await page.waitForSelector("#tunnels-empty:not([hidden])");
    await panel.press(page, inRow('[data-action="delete-relay"]'));
    await message(page, "Relay deleted.");
    await page.waitForSelector("#relays-empty:not([hidden])");
  });
});
