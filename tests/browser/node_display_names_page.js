// A node with display names set goes by them for its users, whatever the protocol: its WireGuard
// name in the WireGuard list, its OpenVPN name in the OpenVPN, L2TP, Cisco and sing-box lists
// (a tunnel of it after that name too), and an offline node is named by its OpenVPN name in the
// subscription page's notice; the operator's own names appear nowhere on the user's page. The
// admin's download dialog names each node by its own name, with the one its users see beside it.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;
const OWN = "Frankfurt-1";
const AWAY = "Helsinki-2";

function plantNodes(panel) {
  h.plantOpenVpnMain(panel);
  const settingsFile = panel.sys("/root/settings.json");
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, "utf8")) : {};
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, show_mother_main_config: false }));
  const node = (name, status, openvpnName, wgName) => panel.sql("INSERT INTO node (name, ip_address, " +
    "ssh_password, openvpn_port, protocol, status, show_main_config, display_order, communication_method, " +
    "openvpn_display_name, wg1_display_name) VALUES (?, '127.0.231.1', 'x', '1300', 'tcp', ?, 1, 0, " +
    "'wireguard', ?, ?)", [name, status, openvpnName, wgName]).lastrowid;
  const frankfurt = node(OWN, "online", "Germany OpenVPN", "Germany WG");
  const helsinki = node(AWAY, "offline", "Finland", null);
  panel.sql("INSERT INTO tunnel_profile (server_type, node_id, name, address, visible, show_openvpn, " +
    "show_cisco, show_l2tp, show_wg1, show_singbox) VALUES ('node', ?, 'CDN', 'cdn.example.test', 1, 0, " +
    "0, 1, 0, 0)", [frankfurt]);
  const inbound = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active, " +
    "is_default, display_name) VALUES ('vless-de', 'vless', 8443, 'none', 1, 0, 'Fast lane')").lastrowid;
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, ?)",
    [inbound, `node_${frankfurt}`]);
  return [frankfurt, helsinki];
}

pageTest("node_display_names", async (panel) => {
  const nodes = plantNodes(panel);
  h.addUser(panel, "alice", { token_salt: "salt-a", allowed_nodes: nodes.join(","), enable_openvpn: 1,
    enable_l2tp: 1, l2tp_password: "l2tp-pw", enable_cisco: 1, cisco_password: "cisco-pw", enable_wg1: 1,
    enable_singbox: 1, allowed_singbox_inbounds: '["vless-de"]' });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-a")}/alice`;
  const flat = (items) => items.map((e) => e.textContent.replace(/\s+/g, " ").trim());
  const shownAs = (name) => `${OWN} shown as “${name}”`;

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await h.listReady(page);

    // The admin's dialog: the node's own name, and what its users see beside it.
    await h.rowMenu(page, view, "alice", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector('#download-modal[data-loaded="alice"]');
    const names = (section) => page.$$eval(`#download-sections [data-section="${section}"] .download-named`, flat);
    assert.deepEqual(await names("wg1"), [shownAs("Germany WG")]);
    assert.deepEqual(await names("openvpn"), [shownAs("Germany OpenVPN")]);
    assert.deepEqual(await names("l2tp"), [shownAs("Germany OpenVPN"), `${OWN} - CDN shown as “Germany OpenVPN - CDN”`]);
    assert.deepEqual(await names("cisco"), [shownAs("Germany OpenVPN")]);
    assert.deepEqual(await names("singbox-vless-de"), [shownAs("Germany OpenVPN")]);
    await panel.screenshot(page, "dialog", { fullPage: false });
    await page.click("#download-sections details.download-unavailable > summary");
    await page.waitForSelector("#download-sections details[open] .download-node-offline", { visible: true });
    assert.deepEqual(await page.$$eval("#download-sections .download-node-offline", flat),
      [`${AWAY} (shown to its users as “Finland”) is offline: its servers are missing above, and its files may not work until it is back.`]);
    await panel.expectNoStrayText(page, "download dialog");
    await panel.screenshot(page, "dialog-unavailable", { fullPage: false });
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    // The user's page: only the names chosen for users, for every protocol and in the notice.
    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    const cards = Object.fromEntries(await page.$$eval("#sp-protocols .sp-protocol", (all) => all.map((c) =>
      [c.querySelector("h2").textContent.trim(), c.innerText.replace(/\s+/g, " ")])));
    assert.match(cards["WG Main"] ?? cards["WireGuard Default"], /Germany WG/);
    for (const title of ["OpenVPN", "L2TP/IPsec", "Cisco AnyConnect", "Fast lane"]) {
      assert.match(cards[title], /Germany OpenVPN/, title);
    }
    assert.match(cards["L2TP/IPsec"], /Germany OpenVPN - CDN/);
    assert.deepEqual(await page.$$eval("#sp-nodes-offline .sp-node-offline", flat),
      ["Finland is offline: its servers are missing above, and its files may not work until it is back."]);
    const body = await page.evaluate(() => document.body.innerText);
    for (const own of [OWN, AWAY]) assert.ok(!body.includes(own), `the user's page shows ${own}`);
    await panel.expectNoStrayText(page, "subscription page");
    await panel.screenshot(page, "subpage");
  });
});
