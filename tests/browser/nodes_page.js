// The main admin's Nodes view, opened from the navigation: the list with status, traffic and
// access counts; the add form's refusals (an address with a scheme, a name in use, a wrong root
// password) and a node added, its row following the live node_update of its set-up; a Cisco
// port changed and sent to the node's agent; a sub-admin granted and taken off again; the
// node's traffic reset (confirmed); the
// agent's report, a unit restarted and its logs read; the diagnosis; the status check, the
// server.conf update (a GET that needs the CSRF header) and marking a node synchronised (one
// whose agent is silent is told and left offline, the agent's error beside it); the order moved; the added node deleted (confirmed). The node's SSH runs through a recording
// sshpass, its agent is a fake one on loopback.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const { startFakeAgent } = require("./fake_agent");
const { pageTest, limit } = require("./harness");
const h = require("./user_list_helpers");
const { entry, menu } = require("./node_view_helpers");

const AGENT_ADDRESS = "127.0.211.1";
const OTHER_ADDRESS = "127.0.211.2";
const WRONG_PASSWORD = "wrong root password";
const LOG_LINES = "Jan 01 10:00:00 node openvpn[1]: Initialization Sequence Completed\n" +
  "Jan 01 10:00:05 node openvpn[1]: client/10.8.0.2 connected";

// The node's sshpass: every call recorded; the wrong password refused as ssh does; "echo ok"
// answered; the set-up's first command held while the gate file exists (at most 60 s on an idle
// machine, longer on a loaded one).
function plantNodeStandin(panel) {
  const gate = panel.sys("/tmp/setup-gate");
  const tenths = Math.round(limit(60000) / 100);
  fs.writeFileSync(panel.sys("/bin/sshpass"), "#!/bin/sh\n" +
    `printf '%s\\n' "sshpass $*" >> '${panel.calls}'\n` +
    `if [ "$SSHPASS" = '${WRONG_PASSWORD}' ]; then echo "root@node: Permission denied (password)." >&2; exit 5; fi\n` +
    'for last; do :; done\n' +
    `case "$last" in *wg-quick@wg0*) n=0; while [ -e '${gate}' ] && [ $n -lt ${tenths} ]; do sleep 0.1; n=$((n+1)); done ;; ` +
    '"echo ok") echo ok ;; esac\nexit 0\n', { mode: 0o755 });
  return gate;
}

// The node agent on AGENT_ADDRESS:7506, keeping the bodies it was sent; and its port 7505.
async function startAgent() {
  const agent = await startFakeAgent(AGENT_ADDRESS, (method, body) => {
    if (method === "GET") {
      return { cpu: 12.5, ram: 41, disk: 63, services: { wireguard: { instances: [] } },
        openvpn_ports: [], wireguard: { public_key: "bm9kZS1rZXk=", key_state: "ok" } };
    }
    const command = body.commands ? body.commands[0] : body;
    if (command.command === "service_logs") return { results: [{ success: true, output: LOG_LINES }] };
    if (command.command === "service_control") {
      return { results: [{ success: true, message: `${command.unit} ${command.action}ed`, details: "" }] };
    }
    return { success: true };
  });
  const port7505 = net.createServer((socket) => socket.end());
  await new Promise((resolve) => port7505.listen(7505, AGENT_ADDRESS, resolve));
  return { bodies: agent.bodies, close: () => { agent.close(); port7505.close(); } };
}

function addNode(panel, name, address, order, wgIp) {
  return panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method, wg_ip) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
  [name, address, "node root pass", "1194", "udp", "online", 1, order, "wireguard", wgIp]).lastrowid;
}

function nodeRow(panel, id, columns) {
  const found = panel.sql(`SELECT ${columns.join(", ")} FROM node WHERE id = ?`, [id]).rows;
  return found.length ? Object.fromEntries(columns.map((c, i) => [c, found[0][i]])) : null;
}

function listedIds(page, view) {
  return page.$$eval(view.name === "desktop" ? "#node-rows tr.node-row" : "#node-cards .node-card",
    (items) => items.map((e) => Number(e.dataset.nodeId)));
}

async function openNodes(page) {
  await h.navClick(page, "#open-nodes");
  await page.waitForSelector("#nodes-view[data-loaded]", { visible: true });
  // On a phone the menu folds away again; the page moves up under it meanwhile.
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
}

// The list read again after `action` (its data-loaded count grows).
async function reread(page, action) {
  const before = await page.$eval("#nodes-view", (e) => Number(e.dataset.loaded || 0));
  await action();
  await page.waitForFunction((n) => Number(document.getElementById("nodes-view").dataset.loaded) > n, {}, before);
}

// One node's figures read again after `action`.
async function detailsReread(page, action) {
  const before = await page.$eval("#nodes-view", (e) => Number(e.dataset.detailsRead || 0));
  await action();
  await page.waitForFunction((n) => Number(document.getElementById("nodes-view").dataset.detailsRead) > n, {}, before);
}

async function click(page, view, id, cls) {
  const at = entry(view, id);
  await page.$eval(at, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`${at} .${cls}`);
}

async function closeModal(page, id) {
  await page.click(`#${id} .modal-footer [data-bs-dismiss="modal"]`);
  await h.hiddenModal(page, id);
}

async function notice(page) {
  const told = await h.lastNotice(page);
  await h.clearNotices(page);
  return told;
}

async function addRefused(page, fields) {
  for (const [id, value] of Object.entries(fields)) await h.fill(page, `#add-node-${id}`, value);
  await page.click("#add-node-submit");
  await page.waitForSelector("#add-node-result.alert-danger", { visible: true });
  const said = await h.text(page, "#add-node-result");
  await page.$eval("#add-node-result", (e) => { e.className = "d-none"; });
  return said;
}

pageTest("nodes", async (panel) => {
  const gate = plantNodeStandin(panel);
  const agent = await startAgent();
  const seller = panel.createSubAdmin({ username: "seller1" });
  const frankfurt = addNode(panel, "Frankfurt", AGENT_ADDRESS, 0, AGENT_ADDRESS);
  const helsinki = addNode(panel, "Helsinki", OTHER_ADDRESS, 1, null);
  h.addUser(panel, "alice", { allowed_nodes: String(frankfurt) });
  h.addUser(panel, "bob", { allowed_nodes: `${helsinki},${frankfurt}` });
  const listReads = [];

  try {
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      page.on("request", (r) => { if (r.url().includes("/get_all_nodes_with_details")) listReads.push(r.url()); });
      panel.sql("UPDATE node SET status = 'online' WHERE id = ?", [frankfurt]);
      await panel.signInAsAdmin(page);
      await openNodes(page);
      assert.equal(await page.$eval("#users-view", (e) => e.classList.contains("d-none")), true);
      assert.deepEqual(await page.$$eval(`${entry(view, frankfurt)} .node-access-figures > div`,
        (lines) => lines.map((e) => e.textContent)),
      ["Users 2 / 2", `Sub-admins ${phone ? 1 : 0} / 1`, "Extra ports 0"]);
      await panel.expectNoOverflow(page);
      // An online node's status has no reason beside it, nor any word of a missing one.
      assert.equal(await page.$(`${entry(view, frankfurt)} .node-status-reason`), null);
      assert.doesNotMatch(await h.text(page, `${entry(view, frankfurt)} .node-status`), /null|undefined/);

      // The add form: refusals told in the dialog, nothing stored.
      const name = phone ? "Paris phone" : "Paris desktop";
      const address = phone ? "127.0.211.12" : "127.0.211.11";
      await page.click("#add-node-button");
      await h.shownModal(page, "add-node-modal");
      await page.click("#add-node-submit");
      assert.equal(await page.$eval("#add-node-name", (e) => e.classList.contains("is-invalid")), true);
      panel.allowStatus(page, 400, "/add_node");
      assert.equal(await addRefused(page, { name, ip: "https://10.1.1.1", password: "root pass" }),
        "Please enter ONLY the Domain or IP (Remove http:// or https://)");
      assert.equal(await addRefused(page, { name: "Frankfurt", ip: address }), "Node exists.");
      assert.match(await addRefused(page, { name, password: WRONG_PASSWORD }),
        /^SSH connection failed: .*Permission denied \(password\)\.$/);
      assert.equal(panel.sql("SELECT COUNT(*) FROM node").rows[0][0], 2);

      // A node added: stored as typed, its row "adding" until its set-up moves on.
      fs.writeFileSync(gate, "");
      await h.fill(page, "#add-node-password", "root pass");
      await h.fill(page, "#add-node-openvpn-port", "1300");
      await page.select("#add-node-protocol", "tcp");
      await page.select("#add-node-method", "direct_tcp");
      await h.fill(page, "#add-node-cisco-port", "4443");
      await h.fill(page, "#add-node-wg1-port", "51830");
      await h.fill(page, "#add-node-wg1-dns", "1.1.1.1");
      await h.fill(page, "#add-node-wg1-mtu", "1380");
      await h.fill(page, "#add-node-wg1-allowed", "0.0.0.0/0, ::/0");
      await page.click("#add-node-show-main");
      if (phone) await panel.screenshot(page, "add", { fullPage: false });
      await reread(page, () => page.click("#add-node-submit"));
      await h.hiddenModal(page, "add-node-modal");
      assert.match((await notice(page)).message, /: Node creation started in background\.$/);
      const added = panel.sql("SELECT id FROM node WHERE name = ?", [name]).rows[0][0];
      assert.deepEqual(nodeRow(panel, added, ["ip_address", "openvpn_port", "protocol", "communication_method",
        "cisco_port", "wg1_port", "wg1_dns", "wg1_mtu", "wg1_allowed_ips", "show_main_config"]),
      { ip_address: address, openvpn_port: "1300", protocol: "tcp", communication_method: "direct_tcp",
        cisco_port: 4443, wg1_port: 51830, wg1_dns: "1.1.1.1", wg1_mtu: 1380,
        wg1_allowed_ips: "0.0.0.0/0, ::/0", show_main_config: 1 });
      await page.waitForSelector(`${entry(view, added)}[data-status="adding"]`);
      assert.equal(await h.text(page, `${entry(view, added)} .node-status-badge`), "Adding");
      // The set-up goes on: the row follows its node_update events, the list is not read again.
      const reads = listReads.length;
      fs.rmSync(gate);
      await page.waitForSelector(`${entry(view, added)}:not([data-status="adding"])`, { timeout: limit(60000) });
      assert.equal(listReads.length, reads, "the row changed without reading the list");
      assert.ok(["installing", "error"].includes(await page.$eval(entry(view, added), (e) => e.dataset.status)));

      // Edit: the password never shown; a new Cisco port stored and sent to the agent.
      await click(page, view, frankfurt, "node-edit");
      await h.shownModal(page, "edit-node-modal");
      await page.waitForSelector(`#edit-node-modal[data-ready="${frankfurt}"]`);
      assert.equal(await page.$eval("#edit-node-password", (e) => e.value), "");
      assert.equal(await page.content().then((c) => c.includes("node root pass")), false);
      assert.equal(await page.$eval("#edit-node-template", (e) => e.checked), phone);
      assert.equal(await page.$eval("#edit-node-wg1-dns", (e) => e.disabled), !phone);
      await panel.screenshot(page, "edit", { fullPage: false });
      const cisco = phone ? 4501 : 4500;
      await h.fill(page, "#edit-node-cisco-port", String(cisco));
      if (!phone) {
        await page.click("#edit-node-template");
        await h.fill(page, "#edit-node-wg1-dns", "9.9.9.9");
      }
      const sent = agent.bodies.length;
      await reread(page, () => page.click("#edit-node-submit"));
      await h.hiddenModal(page, "edit-node-modal");
      assert.deepEqual(await notice(page), { kind: "success", message: "Changes applied and synced where needed." });
      // The template's change sends the wg1 port (the panel's default) as well.
      assert.deepEqual(agent.bodies.slice(sent).map((b) => b.command),
        phone ? ["update_cisco_port"] : ["update_cisco_port", "update_wg1_port"]);
      assert.deepEqual(agent.bodies[sent], { command: "update_cisco_port", port: cisco });
      assert.deepEqual(nodeRow(panel, frankfurt, ["cisco_port", "wg1_dns", "ssh_password"]),
        { cisco_port: cisco, wg1_dns: "9.9.9.9", ssh_password: "node root pass" });

      // Sub-admin access: granted on the desktop, taken off on the phone.
      await menu(page, view, frankfurt, "node-access");
      await h.shownModal(page, "node-access-modal");
      await page.waitForSelector(`#node-access-modal[data-ready="${frankfurt}"]`);
      const box = `#node-access-${seller.id}`;
      assert.equal(await page.$eval(box, (e) => e.checked), phone);
      await page.click(box);
      await detailsReread(page, () => page.click("#node-access-save"));
      await h.hiddenModal(page, "node-access-modal");
      assert.match((await notice(page)).message, /^Sub-admin access updated successfully\./);
      const servers = JSON.parse(panel.sql("SELECT allowed_servers FROM sub_admin WHERE id = ?", [seller.id]).rows[0][0]);
      assert.deepEqual(servers, phone ? [] : [`node_config_${frankfurt}`]);
      assert.match(await h.text(page, `${entry(view, frankfurt)} .node-sub-admins`), phone ? /^Sub-admins 0 \/ 1$/ : /^Sub-admins 1 \/ 1$/);

      // The node's traffic reset, confirmed first.
      await menu(page, view, frankfurt, "node-reset");
      await detailsReread(page, async () => {
        assert.equal(await h.confirmAction(panel, page), "Reset the traffic of Frankfurt?");
      });
      assert.deepEqual(await notice(page), { kind: "success", message: "Frankfurt: Node traffic reset successfully." });
      assert.equal(await h.text(page, `${entry(view, frankfurt)} .node-traffic`), "0 B");

      // Services through the agent: its report, a restart, the last 50 log lines.
      await click(page, view, frankfurt, "node-services");
      await h.shownModal(page, "node-services-modal");
      await page.waitForSelector("#node-services-modal[data-status-read]");
      assert.equal(await h.text(page, '[data-figure="cpu"]'), "12.5%");
      await page.click('.node-unit-action[data-action="restart"]');
      await page.waitForSelector("#node-unit-reply .alert-success");
      assert.equal(await h.text(page, "#node-unit-reply"), "openvpn-server@server.service restarted");
      await h.fill(page, "#node-log-lines", "50");
      await page.click("#node-log-read");
      await page.waitForSelector("#node-services-modal[data-logs-read]");
      assert.equal(await page.$eval("#node-logs", (e) => e.textContent), LOG_LINES);
      assert.deepEqual(agent.bodies.slice(-2), [
        { commands: [{ command: "service_control", unit: "openvpn-server@server.service", action: "restart" }] },
        { commands: [{ command: "service_logs", unit: "openvpn-server@server.service", lines: 50 }] }]);
      await panel.screenshot(page, "services", { fullPage: false });
      await closeModal(page, "node-services-modal");

      // The diagnosis: its three steps with their results.
      await menu(page, view, frankfurt, "node-diagnose");
      await h.shownModal(page, "node-diagnosis-modal");
      await page.waitForSelector(`#node-diagnosis-modal[data-ready="${frankfurt}"]`);
      const steps = await page.$$eval(".node-diagnosis-step", (items) => items.map((e) => [e.dataset.test, e.dataset.success]));
      assert.deepEqual(steps.map((s) => s[0]), ["ping", "port_7505", "ssh"]);
      assert.deepEqual(steps.slice(1), [["port_7505", "1"], ["ssh", "1"]]);
      await panel.screenshot(page, "diagnosis", { fullPage: false });
      await closeModal(page, "node-diagnosis-modal");

      // Marked synchronised, checked, then the server.conf update and the restart (root work: the
      // CSRF header goes with these GETs).
      await reread(page, () => menu(page, view, frankfurt, "node-sync"));
      assert.deepEqual(await notice(page), { kind: "success", message: "Frankfurt: Node synchronized successfully" });
      await reread(page, () => menu(page, view, frankfurt, "node-check"));
      assert.deepEqual(await notice(page), { kind: "success", message: "Frankfurt: online" });
      assert.equal(await h.text(page, `${entry(view, frankfurt)} .node-status-badge`), "Online");
      // When the status last changed, and apart from it when the node was last checked.
      const at = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Asia/Tehran";
      const times = (status) => new RegExp(`^${status} since ${at}; last checked ${at}$`);
      assert.match(await h.text(page, `${entry(view, frankfurt)} .node-checked`), times("Online"));
      // Helsinki's agent is silent: marking it synchronised says so and leaves it offline, the
      // agent's error shown beside "Offline".
      panel.sql("UPDATE node SET status = 'online' WHERE id = ?", [helsinki]);
      panel.allowStatus(page, 502, "/sync_node");
      await reread(page, () => menu(page, view, helsinki, "node-sync"));
      const silent = await notice(page);
      assert.equal(silent.kind, "danger");
      assert.match(silent.message, /^Helsinki: Node agent did not answer: \S/);
      assert.equal(await h.text(page, `${entry(view, helsinki)} .node-status-badge`), "Offline");
      assert.match(await h.text(page, `${entry(view, helsinki)} .node-checked`), times("Offline"));
      const reason = await h.text(page, `${entry(view, helsinki)} .node-status-reason`);
      assert.ok(reason.length > 0 && silent.message.endsWith(reason), `${reason} / ${silent.message}`);
      assert.equal(nodeRow(panel, helsinki, ["status"]).status, "offline");
      await panel.screenshot(page, "offline-reason", { fullPage: false });
      await reread(page, () => menu(page, view, frankfurt, "node-patch"));
      assert.deepEqual(await notice(page), { kind: "success", message: "Frankfurt: Node configuration updated successfully." });
      assert.equal(await page.$eval(entry(view, frankfurt), (e) => e.dataset.status), "configuring");
      await reread(page, () => menu(page, view, frankfurt, "node-restart"));
      assert.equal((await notice(page)).kind, "success");

      // The order: the first node moved down, every position saved.
      const before = await listedIds(page, view);
      const saved = await page.$eval("#nodes-view", (e) => Number(e.dataset.orderSaved || 0));
      await click(page, view, before[0], "node-down");
      await page.waitForFunction((n) => Number(document.getElementById("nodes-view").dataset.orderSaved) > n, {}, saved);
      const after = await listedIds(page, view);
      assert.deepEqual(after, [before[1], before[0], ...before.slice(2)]);
      assert.deepEqual(after.map((id) => nodeRow(panel, id, ["display_order"]).display_order), after.map((_, i) => i));

      await panel.screenshot(page, "list");

      // The added node deleted, confirmed first; it leaves the list once it is gone.
      await menu(page, view, added, "node-delete");
      assert.equal(await h.confirmAction(panel, page), `Delete ${name}?`);
      assert.deepEqual(await notice(page), { kind: "success", message: `${name}: Deletion process started` });
      await page.waitForSelector(entry(view, added), { hidden: true, timeout: limit(60000) });
      await panel.eventually("the node's removal", () => nodeRow(panel, added, ["id"]) === null);
      await panel.expectNoOverflow(page);
    });
  } finally {
    agent.close();
  }
});
