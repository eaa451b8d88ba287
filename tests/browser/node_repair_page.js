// The repair controls of the Nodes view: the main server's server.conf read, edited and saved
// (its OpenVPN restarted through the systemctl stand-in); a node's server.conf read and saved over
// the node's SSH, a text with a leading -n and backslashes arriving as typed; debug-and-fix run on
// the node with its step log (a real ping to the node's loopback address, the wg1 unit found down
// and restarted); the clean-up of a node whose set-up failed, confirmed, its row leaving the list.
// The node's SSH is an sshpass stand-in that plays the node's shell on a file of the test; its
// agent is a fake one on loopback.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startFakeAgent } = require("./fake_agent");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const { closeModal, clickIn } = require("./list_view_helpers");
const { entry, menu } = require("./node_view_helpers");

const NODE_ADDRESS = "127.0.232.201";
const FAILED_ADDRESS = "127.0.232.202";
const MAIN_CONF = "/etc/openvpn/server/server.conf";
const MAIN_TEXT = "port 1194\nproto udp\ndev tun\nserver 10.8.0.0 255.255.255.0\n";
const NODE_TEXT = "port 1300\nproto tcp\ndev tun\nkeepalive 10 120\n";
// The lines of the session end hook, which the main server's editor keeps in what it saves.
const HOOK = "/etc/openvpn/tarvo-session-end";
const HOOK_LINES = `script-security 2\nclient-disconnect ${HOOK}\n`;

// The node's sshpass: every remote command recorded; cat and the remote writer played on the
// node's file; wg1 reported inactive until restarted; every other is-active answered "active";
// its agent does not answer on the node's loopback, so the reading of its sessions in the command
// of a restart finds none and runs nothing (the panel reads them just before instead).
function plantNodeStandin(panel) {
  const conf = panel.sys("/node/server.conf");
  const remote = panel.sys("/node/remote.log");
  const wg1Up = panel.sys("/node/wg1-up");
  fs.mkdirSync(panel.sys("/node"));
  fs.writeFileSync(conf, NODE_TEXT);
  fs.writeFileSync(panel.sys("/bin/sshpass"), "#!/bin/sh\n" +
    "for last; do :; done\n" +
    `printf '%s\\n' "$last" >> '${remote}'\n` +
    'case "$last" in\n' +
    "  \"bash -c 'reply=\"*) echo no-capture ;;\n" +
    `  "cat ${MAIN_CONF}") cat '${conf}' ;;\n` +
    `  "printf "*|"if [ -x "*) sh -c "$(printf '%s' "$last" | sed -e 's#${MAIN_CONF}#${conf}#g' -e 's#${HOOK}#${panel.sys("/node/no-hook")}#g')" ;;\n` +
    `  "systemctl is-active wg-quick@wg1") if [ -e '${wg1Up}' ]; then echo active; else echo inactive; exit 3; fi ;;\n` +
    `  "systemctl restart wg-quick@wg1") touch '${wg1Up}' ;;\n` +
    '  "systemctl is-active "*) echo active ;;\n' +
    "esac\nexit 0\n", { mode: 0o755 });
  return { conf, remote: () => fs.readFileSync(remote, "utf8").split("\n").filter(Boolean),
    reset: () => fs.rmSync(wg1Up, { force: true }) };
}

// A node set up with its agent's secret (so the panel has no upgrade of its own to run on it).
function addNode(panel, name, address, status) {
  return panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method, agent_secret) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
  [name, address, "node root pass", "1300", "tcp", status, 1, 0, "direct_tcp", "5e".repeat(32)]).lastrowid;
}

// The editor open and read; its text.
async function editorRead(page) {
  await h.shownModal(page, "server-conf-modal");
  await page.waitForSelector('#server-conf-modal[data-ready="loaded"]');
  return page.$eval("#server-conf-text", (e) => e.value);
}

// The text put in the editor and saved; the reply's kind and words.
async function editorSave(page, text) {
  await page.$eval("#server-conf-text", (e, t) => { e.value = t; }, text);
  await page.click("#server-conf-save");
  await page.waitForSelector("#server-conf-modal[data-saved]");
  return page.$eval("#server-conf-reply .alert", (e) =>
    ({ kind: [...e.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6), text: e.textContent }));
}

pageTest("node_repair", async (panel) => {
  const node = plantNodeStandin(panel);
  const agent = await startFakeAgent(NODE_ADDRESS, () => ({ wireguard: { public_key: "bm9kZS1rZXk=" } }));
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys(MAIN_CONF), MAIN_TEXT);
  const edge = addNode(panel, "Edge", NODE_ADDRESS, "online");

  try {
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      const failed = addNode(panel, phone ? "Half-built phone" : "Half-built desktop", FAILED_ADDRESS, "error");
      node.reset();
      await panel.signInAsAdmin(page);
      await h.navClick(page, "#open-nodes");
      await page.waitForSelector("#nodes-view[data-loaded]", { visible: true });
      await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
      assert.equal(await page.$(`${entry(view, edge)} .node-cleanup`), null);
      assert.notEqual(await page.$(`${entry(view, failed)} .node-cleanup`), null);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "list");

      // A file that is not there: the dialog says so, with no empty box to edit; read again
      // once it is back.
      panel.allowStatus(page, 404, "/get_server_conf");
      fs.renameSync(panel.sys(MAIN_CONF), `${panel.sys(MAIN_CONF)}.away`);
      await page.click("#main-conf-button");
      await h.shownModal(page, "server-conf-modal");
      await page.waitForSelector('#server-conf-modal[data-ready="failed"]');
      assert.equal(await h.text(page, "#server-conf-reply"),
        "The configuration could not be read: server.conf file not found.");
      assert.equal(await page.$eval("#server-conf-text", (e) => e.hidden), true);
      assert.equal(await page.$eval("#server-conf-save", (e) => e.disabled), true);
      await panel.screenshot(page, "editor-unread", { fullPage: false });
      fs.renameSync(`${panel.sys(MAIN_CONF)}.away`, panel.sys(MAIN_CONF));
      await page.click("#server-conf-reload");
      await page.waitForSelector('#server-conf-modal[data-ready="loaded"]');
      assert.equal(await page.$eval("#server-conf-text", (e) => e.hidden), false);
      await closeModal(page, "server-conf-modal");

      // The main server's file: read whole, saved, OpenVPN restarted.
      await page.click("#main-conf-button");
      assert.equal(await editorRead(page), fs.readFileSync(panel.sys(MAIN_CONF), "utf8"));
      assert.equal(await h.text(page, "#server-conf-server"), "the main server");
      const mainText = `${MAIN_TEXT}# tuned on the ${view.name}\n`;
      const restarts = panel.standinCalls().length;
      assert.deepEqual(await editorSave(page, mainText),
        { kind: "success", text: "Configuration saved. OpenVPN service restarted." });
      assert.equal(fs.readFileSync(panel.sys(MAIN_CONF), "utf8"), mainText + HOOK_LINES);
      // Only OpenVPN's (the router's own start-up work may call the host tools meanwhile).
      assert.deepEqual(panel.standinCalls().slice(restarts).filter((line) => /openvpn/.test(line)),
        ["systemctl restart openvpn-server@server.service"]);
      await panel.expectInViewport(page, "#server-conf-save");
      await panel.screenshot(page, "editor", { fullPage: false });
      await closeModal(page, "server-conf-modal");

      // The node's file over SSH: what the node's shell makes of the text is exactly the text.
      await menu(page, view, edge, "node-conf");
      assert.equal(await editorRead(page), fs.readFileSync(node.conf, "utf8").trim());
      assert.equal(await h.text(page, "#server-conf-server"), "Edge");
      const nodeText = `-n\n${NODE_TEXT}# a \\n and a \\\\ stay 'as typed' on the ${view.name}`;
      assert.deepEqual(await editorSave(page, nodeText),
        { kind: "success", text: "Configuration for node 'Edge' saved successfully. OpenVPN service restarted." });
      assert.equal(fs.readFileSync(node.conf, "utf8"), `${nodeText}\n`);
      assert.equal(node.remote().at(-1), "systemctl restart openvpn-server@server.service");
      await closeModal(page, "server-conf-modal");

      // Debug and fix: the step log, wg1 found down and restarted, the node online.
      await menu(page, view, edge, "node-repair");
      await h.shownModal(page, "node-repair-modal");
      await page.click("#node-repair-start");
      await page.waitForSelector(`#node-repair-modal[data-ready="${edge}"]`, { timeout: limit(60000) });
      const steps = await page.$$eval(".node-repair-step", (items) =>
        items.map((e) => `${e.dataset.status}: ${e.querySelector(".node-repair-message").textContent}`));
      assert.deepEqual(steps, [
        "info: Starting diagnostics for Node 'Edge'...", "success: Public IP reachable.",
        "info: Checking: Agent Status...", "success: Agent active.",
        "info: Checking: WG1 (customers) status...",
        "warning: WG1 (customers) status: remote command failed (exit 3): inactive",
        "info: Restarting WG1 (customers)...", "success: WG1 (customers) restarted.",
        "success: WG1 public key verified against the live node.",
        "success: Service openvpn-server@server.service active.", "final: Done. Status: ONLINE"]);
      assert.equal(await page.content().then((c) => c.includes("node root pass")), false);
      await panel.screenshot(page, "step-log", { fullPage: false });
      await closeModal(page, "node-repair-modal");

      // The node whose set-up failed: cleaned up after the question, gone from the list.
      await clickIn(page, entry(view, failed), "node-cleanup");
      assert.match(await h.confirmAction(panel, page), /^Clean up Half-built (phone|desktop)\?$/);
      const told = await h.lastNotice(page);
      assert.equal(told.kind, "success");
      assert.match(told.message, /: Cleanup started in background\.$/);
      await h.clearNotices(page);
      await page.waitForSelector(entry(view, failed), { hidden: true, timeout: limit(60000) });
      assert.equal(panel.sql("SELECT COUNT(*) FROM node WHERE id = ?", [failed]).rows[0][0], 0);
      assert.ok(node.remote().some((c) => c.startsWith("systemctl stop wg-quick@wg0 || true;")));
      await panel.expectNoOverflow(page);
    });
  } finally {
    agent.close();
  }
});
