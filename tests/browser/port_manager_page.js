// The main admin's OpenVPN ports dialog, opened from the navigation: the servers with their own
// ports, an instance added to the main server and a node (recording systemctl here, recording
// sshpass for the node, whose file test fails so that the editor offers the generated text),
// the configuration editor saving on both and reading the saved text again, one assignment
// removed and then the whole instance, each confirmed first; a refused port told in the dialog;
// an assignment of a node that is gone, whose editor tells the refusal.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const NODE_ADDRESS = "127.0.226.1";

// The node's stand-in: every call recorded; a file test ("[ -f ...") fails, all else succeeds.
// Its agent does not answer on the node's loopback, so the reading of its sessions in the
// command of a restart finds none and runs nothing (the panel reads them just before instead).
function plantNodeStandin(panel) {
  fs.writeFileSync(panel.sys("/bin/sshpass"), "#!/bin/sh\n" +
    `printf '%s\\n' "sshpass $*" >> '${panel.calls}'\n` +
    'for last; do :; done\ncase "$last" in "[ -f "*) exit 1 ;; "bash -c \'reply="*) echo no-capture ;; esac\n' +
    "exit 0\n", { mode: 0o755 });
}

function plantServers(panel) {
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\ndev tun\n");
  const settingsFile = panel.sys("/root/settings.json");
  const settings = JSON.parse(fs.readFileSync(settingsFile, "utf8"));
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, main_openvpn_display_name: "Tehran" }));
  const { lastrowid } = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, " +
    "protocol, status, show_main_config, display_order, communication_method, openvpn_display_name) " +
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
  ["Frankfurt edge", NODE_ADDRESS, "x", "1300", "tcp", "online", 1, 0, "wireguard", "Frankfurt"]);
  return `node_${lastrowid}`;
}

// The texts of an element's innermost parts, one space between them.
function words(page, selector) {
  return page.$eval(selector, (e) => [...e.querySelectorAll("*")].filter((n) => !n.children.length)
    .map((n) => n.textContent.trim()).filter(Boolean).join(" "));
}

const waitLoaded = (page) => page.waitForSelector("#ports-modal[data-loaded='1']:not([data-busy])");

async function openPorts(page) {
  await h.navClick(page, "#open-ports");
  await h.shownModal(page, "ports-modal");
  await page.waitForSelector("#ports-modal[data-loaded]");
  assert.equal(await page.$eval("#ports-modal", (e) => e.dataset.loaded), "1", await h.text(page, "#ports-reply"));
}

// The reply of the last change: { kind, message }.
async function lastReply(page) {
  await page.waitForSelector("#ports-reply .alert:not(.alert-info)", { visible: true });
  await waitLoaded(page);
  return page.$eval("#ports-reply .alert", (e) => ({
    kind: [...e.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    message: e.textContent }));
}

// Confirms in the confirmation dialog over the ports dialog; its title.
async function confirmOver(panel, page, screenshot = "") {
  await h.shownModal(page, "confirm-modal");
  await panel.expectInViewport(page, "#confirm-yes", { whole: true });
  if (screenshot) await panel.screenshot(page, screenshot, { fullPage: false });
  const title = await h.text(page, "#confirm-title");
  await page.click("#confirm-yes");
  await page.waitForSelector("#confirm-modal", { hidden: true });
  await page.waitForFunction(() => document.querySelectorAll(".modal-backdrop").length === 1 &&
    document.body.classList.contains("modal-open"));
  return title;
}

async function openEditor(page, at) {
  await page.click(`${at} .port-edit`);
  await page.waitForSelector("#ports-editor-pane[data-loaded='1']", { visible: true });
  return page.$eval("#port-conf-text", (e) => e.value);
}

async function saveEditor(page, text) {
  await page.$eval("#port-conf-text", (e, t) => { e.value = t; }, text);
  await page.click("#port-conf-save");
  await page.waitForSelector("#port-conf-reply .alert-success, #port-conf-reply .alert-danger", { visible: true });
  return h.text(page, "#port-conf-reply");
}

async function backToList(page) {
  await page.click("#port-conf-back");
  await page.waitForSelector("#ports-list-pane", { visible: true });
}

pageTest("port_manager", async (panel) => {
  plantNodeStandin(panel);
  const node = plantServers(panel);
  const file = (name) => panel.sys(`/etc/openvpn/server/${name}`);
  const assignments = (portId) => panel.sql("SELECT server_identifier FROM port_server_association " +
    "WHERE port_id = ? ORDER BY server_identifier", [portId]).rows.map((r) => r[0]);

  await panel.eachView(async (page, view) => {
    const [port, protocol] = view.name === "desktop" ? [1195, "udp"] : [1197, "tcp"];
    const label = `${port}/${protocol.toUpperCase()}`;
    const unit = `openvpn-server@server-${port}-${protocol}.service`;
    const conf = `server-${port}-${protocol}.conf`;
    const servers = view.name === "desktop" ? "#ports-server-rows" : "#ports-server-cards";
    const instances = view.name === "desktop" ? "#ports-instance-rows" : "#ports-instance-cards";
    const onServer = (id) => `${servers} .port-server[data-server="${id}"]`;
    const assigned = (id) => `${onServer(id)} .port-assignment[data-port="${label}"]`;

    await panel.signInAsAdmin(page);
    await openPorts(page);

    // The servers in the listing's order, each with its own port and display name.
    assert.equal(await words(page, onServer("main")), "main server 1194/UDP Tehran No extra instance");
    assert.equal(await words(page, onServer(node)), "Node: Frankfurt edge 1300/TCP Frankfurt No extra instance");
    assert.deepEqual(await page.$$eval(`${servers} .port-server`, (rows) => rows.map((r) => r.dataset.server)),
      ["main", node]);
    assert.equal(await h.text(page, instances), "No extra instance yet.");
    assert.deepEqual(await page.$$eval("#ports-add-servers label", (ls) => ls.map((l) => l.textContent)),
      ["main server", "Node: Frankfurt edge"]);
    await panel.expectInViewport(page, "#ports-modal .modal-content");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "empty", { fullPage: false });

    // No server chosen: told in the dialog, nothing sent.
    await page.type("#ports-add-port", String(port));
    await page.click("#ports-add-submit");
    assert.equal(await h.text(page, "#ports-reply .alert-warning"), "Choose at least one server.");

    // Added to the main server and the node.
    await page.click(`label[for=ports-add-${protocol}]`);
    await page.type("#ports-add-name", `Office ${view.name}`);
    await page.click("#ports-add-server-0");
    await page.click("#ports-add-server-1");
    await page.click("#ports-add-submit");
    assert.deepEqual(await lastReply(page),
      { kind: "success", message: `Instance ${port}/${protocol.toUpperCase()} configured on selected servers.` });
    const [[portId, shownName]] = panel.sql("SELECT id, display_name FROM port_protocol WHERE public_port = ?", [port]).rows;
    assert.equal(shownName, `Office ${view.name}`);
    assert.deepEqual(assignments(portId), ["main", node].sort());
    const calls = panel.standinCalls();
    assert.ok(calls.includes(`systemctl start ${unit}`), calls.join("\n"));
    assert.ok(calls.some((l) => l.startsWith("sshpass ") && l.includes(NODE_ADDRESS) &&
      l.endsWith(`systemctl start ${unit}`)), calls.join("\n"));
    assert.ok(fs.existsSync(file(conf)));
    assert.equal(await page.$eval("#ports-add-port", (e) => e.value), "", "the form is emptied");
    for (const id of ["main", node]) {
      assert.equal(await words(page, assigned(id)), `${label} Office ${view.name} Edit config Remove`);
    }
    assert.equal(await words(page, `${instances} .port-instance[data-port-id="${portId}"]`),
      `${label} Office ${view.name} main server Node: Frankfurt edge Remove instance`);
    await panel.expectNoOverflow(page);
    await page.$eval(assigned(node), (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.expectInViewport(page, `${assigned(node)} .port-unassign`, { whole: true });
    await panel.screenshot(page, "added", { fullPage: false });

    // The editor on the main server: the file as it is, saved exactly, read again.
    const stored = fs.readFileSync(file(conf), "utf8");
    assert.equal(await openEditor(page, assigned("main")), stored);
    assert.equal(await h.text(page, "#port-conf-file"), conf);
    assert.equal(await h.text(page, "#ports-title"), `Configuration of ${label}`);
    await panel.expectInViewport(page, "#port-conf-save", { whole: true });
    const edited = `${stored}# tuned from the ${view.name}\n`;
    assert.equal(await saveEditor(page, edited), `Configuration saved and service '${unit}' restarted.`);
    assert.equal(fs.readFileSync(file(conf), "utf8"), edited);
    assert.ok(panel.standinCalls().includes(`systemctl restart ${unit}`));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "editor", { fullPage: false });
    await backToList(page);
    assert.equal(await openEditor(page, assigned("main")), edited);
    await backToList(page);

    // On the node, whose file is missing: the generated text, saved there over SSH.
    const generated = await openEditor(page, assigned(node));
    assert.match(generated, new RegExp(`^management 127\\.0\\.0\\.1 ${port + (protocol === "tcp" ? 20000 : 10000)}$`, "m"));
    assert.equal(await saveEditor(page, `${generated}\n# node ${view.name}`),
      `Configuration saved and service '${unit}' restarted.`);
    const sent = panel.standinCalls();
    assert.ok(sent.some((l) => l.includes(`# node ${view.name}`)), sent.join("\n"));
    assert.ok(sent.some((l) => l.startsWith("sshpass ") && l.endsWith(`systemctl restart ${unit}`)), sent.join("\n"));
    await backToList(page);

    // One assignment taken off the node.
    await page.click(`${assigned(node)} .port-unassign`);
    assert.equal(await confirmOver(panel, page, "confirm"), `Remove ${label} from Node: Frankfurt edge?`);
    assert.deepEqual(await lastReply(page), { kind: "success", message: "Port assignment deleted successfully." });
    assert.deepEqual(assignments(portId), ["main"]);
    assert.ok(panel.standinCalls().some((l) => l.startsWith("sshpass ") && l.endsWith(`systemctl stop ${unit}`)));
    assert.equal(await h.text(page, `${onServer(node)} .port-assignments`), "No extra instance");
    assert.equal(await words(page, `${onServer("main")} .port-assignments`), `${label} Office ${view.name} Edit config Remove`);

    // The whole instance.
    await page.click(`${instances} .port-instance[data-port-id="${portId}"] .port-remove-instance`);
    assert.equal(await confirmOver(panel, page), `Remove the instance ${label}?`);
    assert.deepEqual(await lastReply(page), { kind: "success", message: "Instance removed from all assigned servers." });
    assert.equal(panel.sql("SELECT COUNT(*) FROM port_protocol").rows[0][0], 0);
    assert.equal(fs.existsSync(file(conf)), false);
    assert.equal(await h.text(page, instances), "No extra instance yet.");

    // A port the panel refuses (the servers stay ticked): its message in the dialog.
    panel.allowStatus(page, 400, "/api/v1/ports");
    await page.type("#ports-add-port", "1194.5");
    await page.click("#ports-add-submit");
    assert.deepEqual(await lastReply(page), { kind: "danger", message: "Invalid port number." });
    assert.equal(panel.sql("SELECT COUNT(*) FROM port_protocol").rows[0][0], 0);
    await page.click("#ports-modal .btn-close");
    await h.hiddenModal(page, "ports-modal");

    // An assignment that outlived its node: listed under its identifier; the editor tells the
    // refusal; its removal ends the instance.
    const { lastrowid: staleId } = panel.sql("INSERT INTO port_protocol (public_port, protocol, " +
      "management_port, is_active) VALUES (1199, 'udp', 11199, 1)");
    panel.sql("INSERT INTO port_server_association (port_id, server_identifier) VALUES (?, 'node_9999')", [staleId]);
    panel.allowStatus(page, 404, "/get_port_conf/");
    await openPorts(page);
    assert.equal(await words(page, onServer("node_9999")),
      "node_9999 No such server any more – 1199/UDP Edit config Remove");
    await page.click(`${onServer("node_9999")} .port-edit`);
    await page.waitForSelector("#ports-editor-pane[data-loaded='failed']", { visible: true });
    assert.equal(await h.text(page, "#port-conf-reply .alert-danger"), "Node not found.");
    assert.equal(await page.$eval("#port-conf-save", (e) => e.disabled), true);
    await backToList(page);
    await page.click(`${onServer("node_9999")} .port-unassign`);
    await confirmOver(panel, page);
    assert.deepEqual(await lastReply(page), { kind: "success", message: "Port assignment deleted successfully." });
    assert.equal(await page.$(onServer("node_9999")), null);
    assert.equal(panel.sql("SELECT COUNT(*) FROM port_protocol").rows[0][0], 0);
    await page.click("#ports-modal .btn-close");
    await h.hiddenModal(page, "ports-modal");
  });
});
