// The tunnel panel of a node (its row's "Tunnels") and of the main server (the server settings'
// "Tunnels"): the empty list; a tunnel added with a protocol switched off, one sing-box inbound,
// the node's default OpenVPN port only and a sub-admin; the form refusing an empty address
// before anything is sent; the tunnel edited (its values shown again, the sub-admin taken off);
// a delete asked first and kept, then confirmed; and a main-server tunnel stored in the settings.
// The node's agent is a fake one on loopback.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startFakeAgent } = require("./fake_agent");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const AGENT_ADDRESS = "127.0.230.21";
// The panel's unit, which the server settings view reads.
const UNIT = "[Unit]\nDescription=panel\n\n[Service]\nEnvironment=PANEL_PORT=2053\n" +
  "Environment=ADMIN_USERNAME=admin\nExecStart=/usr/local/bin/tarvocore\n";

function addNode(panel, name) {
  return panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
  [name, AGENT_ADDRESS, "node root pass", "1194", "udp", "online", 1, 0, "direct_tcp"]).lastrowid;
}

const entry = (view, id) => (view.name === "desktop" ? `#node-rows tr.node-row[data-node-id="${id}"]`
  : `#node-cards .node-card[data-node-id="${id}"]`);

async function openNodes(page) {
  await h.navClick(page, "#open-nodes");
  await page.waitForSelector("#nodes-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
}

async function openNodeTunnels(page, view, id) {
  const at = entry(view, id);
  await page.$eval(at, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`${at} .node-more`);
  await page.waitForSelector(`${at} .dropdown-menu.show`, { visible: true });
  await page.click(`${at} .dropdown-menu .node-tunnels`);
  await h.shownModal(page, "tunnel-modal");
  await page.waitForSelector(`#tunnel-modal[data-ready="node/${id}"]`);
}

// The list read again after `action`.
async function listReread(page, action) {
  await page.$eval("#tunnel-modal", (m) => { m.dataset.ready = ""; });
  await action();
  await page.waitForFunction(() => /^(main|node)\//.test(document.getElementById("tunnel-modal").dataset.ready));
}

async function openForm(page, button, ready) {
  await page.click(button);
  await page.waitForSelector(`#tunnel-modal[data-form-ready="${ready}"]`);
}

const listed = (page) => page.$$eval("#tunnel-list .tunnel-entry", (items) => items.map((e) => ({
  name: e.querySelector(".tunnel-name").textContent,
  address: e.querySelector(".tunnel-address").textContent,
  badges: [...e.querySelectorAll(".tunnel-protocols .badge")].map((b) => b.textContent),
})));

// The label of each ticked box of a group of the form.
const tickedLabels = (page, group) => page.$$eval(`#tunnel-form .tunnel-${group}`, (boxes) =>
  boxes.filter((b) => b.checked).map((b) => b.closest(".form-check, label").textContent.trim()));

async function clickLabel(page, group, label) {
  const id = await page.$$eval(`#tunnel-form .tunnel-${group}`, (boxes, text) => {
    const found = boxes.find((b) => b.closest(".form-check, label").textContent.trim() === text);
    return found ? found.id : null;
  }, label);
  assert.ok(id, `no ${group} box "${label}"`);
  await page.$eval(`#${id}`, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`#${id}`);
}

function allowedServers(panel, id) {
  return JSON.parse(panel.sql("SELECT allowed_servers FROM sub_admin WHERE id = ?", [id]).rows[0][0] || "[]");
}

pageTest("tunnels", async (panel) => {
  const unit = panel.sys("/etc/systemd/system/tarvocore.service");
  fs.mkdirSync(path.dirname(unit), { recursive: true });
  fs.writeFileSync(unit, UNIT, { mode: 0o600 });
  const agent = await startFakeAgent(AGENT_ADDRESS, () => ({ services: {} }));
  const seller = panel.createSubAdmin({ username: "seller1", allowed_servers: '["node_config_9"]' });
  const frankfurt = addNode(panel, "Frankfurt");
  const { lastrowid: portId } = panel.sql("INSERT INTO port_protocol (public_port, protocol, " +
    "management_port, is_active, display_name) VALUES (443, 'tcp', 7831, 1, 'Office')");
  panel.sql("INSERT INTO port_server_association (port_id, server_identifier) VALUES (?, ?)",
    [portId, `node_${frankfurt}`]);
  const { lastrowid: inboundId } = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, " +
    "security, is_active, is_default, display_name) VALUES ('vless-a', 'vless', 8443, 'none', 1, 0, 'Fast lane')");
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')", [inboundId]);

  try {
    await panel.eachView(async (page, view) => {
      const phone = view.name === "phone";
      const name = phone ? "Phone tunnel" : "Desk tunnel";
      await panel.signInAsAdmin(page);
      await openNodes(page);
      await openNodeTunnels(page, view, frankfurt);
      assert.equal(await h.text(page, "#tunnel-summary"), "Frankfurt");
      assert.match(await h.text(page, "#tunnel-list"), /^No tunnels yet/);

      // The form refuses an empty address before sending anything.
      await openForm(page, "#tunnel-add", "new");
      assert.equal(await h.text(page, "#tunnel-save"), "Add tunnel");
      assert.deepEqual(await tickedLabels(page, "port"), []);
      assert.equal(await page.$eval("#tunnel-ports", (e) => e.classList.contains("d-none")), true);
      await h.fill(page, "#tunnel-name", name);
      await page.click("#tunnel-save");
      assert.equal(await page.$eval("#tunnel-address", (e) => e.classList.contains("is-invalid")), true);
      assert.equal(await page.$eval("#tunnel-name", (e) => e.classList.contains("is-invalid")), false);
      assert.equal(panel.sql("SELECT COUNT(*) FROM tunnel_profile").rows[0][0], 0);

      // Added: Cisco off, one inbound, the default port only, the sub-admin ticked.
      await h.fill(page, "#tunnel-address", " edge.example.com ");
      await page.click("#tunnel-show_cisco");
      await clickLabel(page, "inbound", "Fast lane");
      await page.click("#tunnel-every-port");
      await clickLabel(page, "port", "Default 1194/udp");
      await clickLabel(page, "sub-admin", "seller1");
      await panel.screenshot(page, "form", { fullPage: false });
      await listReread(page, () => page.click("#tunnel-save"));
      assert.equal(await h.text(page, "#tunnel-result"), "Profile added successfully.");
      assert.deepEqual(await listed(page), [{ name, address: "edge.example.com",
        badges: ["OpenVPN", "L2TP", "WireGuard", "sing-box"] }]);
      const [row] = panel.sql("SELECT id, node_id, server_type, show_cisco, allowed_singbox_inbounds, " +
        "allowed_openvpn_ports, allowed_wg_instances, visible FROM tunnel_profile").rows;
      const [id, nodeId, type, cisco, inbounds, ports, instances, visible] = row;
      assert.deepEqual([nodeId, type, cisco, inbounds, ports, instances, visible],
        [frankfurt, "node", 0, '["vless-a"]', "[0]", "[]", 1]);
      assert.deepEqual(allowedServers(panel, seller.id), ["node_config_9", `node_tunnel_${id}`]);
      await panel.expectNoOverflow(page);
      await panel.expectInViewport(page, "#tunnel-modal .modal-content");
      await panel.screenshot(page, "", { fullPage: false });

      // Edited: the stored values shown again, renamed, the sub-admin taken off.
      await openForm(page, `.tunnel-entry[data-profile-id="${id}"] .tunnel-edit`, String(id));
      assert.equal(await page.$eval("#tunnel-name", (e) => e.value), name);
      assert.equal(await page.$eval("#tunnel-show_cisco", (e) => e.checked), false);
      assert.deepEqual(await tickedLabels(page, "inbound"), ["Fast lane"]);
      assert.deepEqual(await tickedLabels(page, "port"), ["Default 1194/udp"]);
      assert.equal(await page.$eval("#tunnel-every-port", (e) => e.disabled), true);
      assert.deepEqual(await tickedLabels(page, "sub-admin"), ["seller1"]);
      await clickLabel(page, "port", "Office (443/tcp)");
      await clickLabel(page, "sub-admin", "seller1");
      await h.fill(page, "#tunnel-name", `${name} 2`);
      await listReread(page, () => page.click("#tunnel-save"));
      assert.equal(await h.text(page, "#tunnel-result"), "Profile updated successfully.");
      assert.deepEqual((await listed(page)).map((t) => t.name), [`${name} 2`]);
      assert.deepEqual(panel.sql("SELECT name, allowed_openvpn_ports FROM tunnel_profile").rows,
        [[`${name} 2`, `[0, ${portId}]`]]);
      assert.deepEqual(allowedServers(panel, seller.id), ["node_config_9"]);

      // Deleted: asked first inside the entry; kept once, then confirmed.
      const at = `.tunnel-entry[data-profile-id="${id}"]`;
      await page.click(`${at} .tunnel-delete`);
      await page.waitForSelector(`${at} .tunnel-ask`, { visible: true });
      assert.match(await h.text(page, `${at} .tunnel-ask p`), new RegExp(`^Delete ${name} 2\\?`));
      await page.click(`${at} .tunnel-keep`);
      await page.waitForSelector(`${at} .tunnel-ask`, { hidden: true });
      await page.click(`${at} .tunnel-delete`);
      await listReread(page, () => page.click(`${at} .tunnel-delete-yes`));
      assert.equal(await h.text(page, "#tunnel-result"), "Profile deleted.");
      assert.equal(panel.sql("SELECT COUNT(*) FROM tunnel_profile").rows[0][0], 0);
      await page.click("#tunnel-modal .modal-footer [data-bs-dismiss=modal]");
      await h.hiddenModal(page, "tunnel-modal");

      // The main server's tunnels, from the server settings.
      await h.navClick(page, "#open-server-settings");
      await page.waitForSelector("#server-settings-view[data-loaded]", { visible: true });
      await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
      await page.click("#main-tunnels-button");
      await h.shownModal(page, "tunnel-modal");
      await page.waitForSelector('#tunnel-modal[data-ready="main/0"]');
      await openForm(page, "#tunnel-add", "new");
      await h.fill(page, "#tunnel-name", `Main ${name}`);
      await h.fill(page, "#tunnel-address", "203.0.113.7");
      await page.click("#tunnel-visible");
      await listReread(page, () => page.click("#tunnel-save"));
      const settings = JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
      const stored = settings.tunnel_profiles.at(-1);
      assert.deepEqual([stored.name, stored.address, stored.visible, stored.allowed_openvpn_ports],
        [`Main ${name}`, "203.0.113.7", false, null]);
      assert.deepEqual((await listed(page)).at(-1).badges,
        ["OpenVPN", "Cisco", "L2TP", "WireGuard", "sing-box", "Hidden from your own users"]);
      await panel.expectNoOverflow(page);
      await panel.screenshot(page, "main", { fullPage: false });
    });
  } finally {
    agent.close();
  }
});
