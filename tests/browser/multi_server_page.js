// The main admin's multi-server chooser, opened from the navigation: the servers in the tree's
// order, each named once (the main server with its own address and tunnel, the online node with
// its tunnel, the offline node left out) with a box per OpenVPN port, the stored choice ticked and
// its offline part kept; a choice with the profile switched on saved as the selection ids; the
// switch refused in the dialog without any port; and the combined profile the saved choice
// gives a user by the token alone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const CDN = 1700000000001;

function plant(panel) {
  fs.mkdirSync(panel.sys("/etc/openvpn/server"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/openvpn/server/server.conf"), "port 1194\nproto udp\ndev tun\n");
  fs.writeFileSync(panel.sys("/etc/openvpn/server/client-common.txt"), "client\nremote vpn.example.test 1194\n");
  const node = (name, status) => panel.sql("INSERT INTO node (name, ip_address, ssh_password, " +
    "openvpn_port, protocol, status, show_main_config, display_order, communication_method) " +
    "VALUES (?, ?, 'x', '1300', 'tcp', ?, 0, 0, 'wireguard')", [name, "127.0.231.1", status]).lastrowid;
  const frankfurt = node("Frankfurt edge", "online");
  const paris = node("Paris", "offline");
  const edge = panel.sql("INSERT INTO tunnel_profile (server_type, node_id, name, address, visible, " +
    "show_openvpn, show_cisco, show_l2tp, show_wg1, show_singbox) VALUES ('node', ?, 'Edge CDN', " +
    "'edge.example.test', 1, 1, 1, 1, 1, 1)", [frankfurt]).lastrowid;
  const port = panel.sql("INSERT INTO port_protocol (public_port, protocol, management_port, is_active, " +
    "display_name) VALUES (443, 'tcp', 20443, 1, 'Office')").lastrowid;
  panel.sql("INSERT INTO port_server_association (port_id, server_identifier) VALUES (?, 'main')", [port]);
  return { frankfurt, paris, edge };
}

function writeSettings(panel, config) {
  const file = panel.sys("/root/settings.json");
  const settings = JSON.parse(fs.readFileSync(file, "utf8"));
  fs.writeFileSync(file, JSON.stringify({ ...settings, mother_ovpn_name: "Tehran",
    tunnel_profiles: [{ id: CDN, name: "Cloud front", address: "cdn.example.test" }],
    multi_server_config: config }));
}

const stored = (panel) => JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8")).multi_server_config;

async function openChooser(page) {
  await h.navClick(page, "#open-multi-server");
  await h.shownModal(page, "multi-server-modal");
  await page.waitForSelector("#multi-server-modal[data-loaded]");
  assert.equal(await page.$eval("#multi-server-modal", (e) => e.dataset.loaded), "1",
    await h.text(page, "#multi-server-reply"));
}

// Each endpoint of the tree: "<server> / <endpoint>: <box label>[x], ...".
function shownTree(page) {
  return page.$$eval(".multi-server-endpoint", (rows) => rows.map((row) => {
    const server = row.closest(".multi-server-group").querySelector("h3").textContent;
    const boxes = [...row.querySelectorAll(".multi-server-port")].map((b) =>
      b.querySelector("label").textContent + (b.querySelector("input").checked ? "[x]" : ""));
    return `${server} / ${row.firstChild.textContent}: ${boxes.join(", ")}`;
  }));
}

pageTest("multi_server", async (panel) => {
  const { frankfurt, paris, edge } = plant(panel);
  const offline = `node_config_${paris}_1194_udp`;
  h.addUser(panel, "alice", { token_salt: "salt-a" });
  fs.mkdirSync(panel.sys("/root/ovpnfiles"), { recursive: true });
  fs.writeFileSync(panel.sys("/root/ovpnfiles/alice.ovpn"), "client\r\nremote old 1194\r\nproto udp\r\n<ca>\r\nX\r\n</ca>\r\n");

  await panel.eachView(async (page) => {
    await panel.signInAsAdmin(page);

    // Switched on with no port: told in the dialog, nothing sent.
    writeSettings(panel, { enabled: false, selected_servers: [] });
    await openChooser(page);
    await page.click("label[for=multi-server-enabled]");
    await page.click("#multi-server-save");
    assert.equal(await h.text(page, "#multi-server-reply .alert-warning"),
      "Choose at least one port before switching the profile on.");
    assert.deepEqual(stored(panel), { enabled: false, selected_servers: [] });
    await page.keyboard.press("Escape");
    await h.hiddenModal(page, "multi-server-modal");

    // The tree, the stored choice ticked and its offline part kept.
    writeSettings(panel, { enabled: false, selected_servers: [offline, "main_config_0_1194_udp"] });
    await openChooser(page);
    assert.deepEqual(await shownTree(page), [
      "Tehran / Own address: 1194/UDP[x], 443/TCP · Office",
      "Tehran / Tunnel: Cloud front: 1194/UDP, 443/TCP · Office",
      "Node: Frankfurt edge / Tunnel: Edge CDN: 1300/TCP",
    ]);
    // Each server named once, by the name the panel gives it.
    assert.deepEqual(await page.$$eval(".multi-server-group .card-header", (heads) =>
      heads.map((e) => e.textContent)), ["Tehran", "Node: Frankfurt edge"]);
    assert.equal(await page.$eval("#multi-server-enabled", (e) => e.checked), false);
    assert.equal(await h.text(page, "#multi-server-kept"),
      "1 chosen port belongs to a server that is not shown now (offline or hidden); it stays chosen.");
    assert.equal(await h.text(page, "#multi-server-count"), "2 ports chosen");
    await panel.expectInViewport(page, "#multi-server-modal .modal-content");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "chooser", { fullPage: false });

    // The tunnel's TCP port and the node's tunnel instead of the direct connection, switched on.
    const box = (value) => `.multi-server-port input[value="${value}"]`;
    await page.click(box(`main_tunnel_${CDN}_443_tcp`));
    await page.click(box(`node_tunnel_${frankfurt}_${edge}_1300_tcp`));
    await page.click(box("main_config_0_1194_udp"));
    await page.click("label[for=multi-server-enabled]");
    assert.equal(await h.text(page, "#multi-server-count"), "3 ports chosen");
    const save = page.waitForResponse((r) => r.url().endsWith("/save_multi_server_config"));
    await page.click("#multi-server-save");
    await save;
    await page.waitForSelector("#multi-server-reply .alert-success", { visible: true });
    assert.equal(await h.text(page, "#multi-server-reply"), "Multi-server settings saved successfully.");
    assert.deepEqual(stored(panel), { enabled: true,
      selected_servers: [offline, `main_tunnel_${CDN}_443_tcp`, `node_tunnel_${frankfurt}_${edge}_1300_tcp`] });
    await panel.expectNoOverflow(page);
    await page.$eval("#multi-server-save", (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.expectInViewport(page, "#multi-server-save", { whole: true });
    await panel.screenshot(page, "saved", { fullPage: false });

    // The combined profile of that choice, for the user's token.
    const token = h.subscriptionToken(panel, "alice", "salt-a");
    const profile = await page.evaluate(async (url) => {
      const r = await fetch(url, { credentials: "omit" });
      return { status: r.status, text: await r.text() };
    }, `/download_multi_ovpn/alice?token=${token}`);
    assert.equal(profile.status, 200);
    assert.equal(profile.text.replace(/^\uFEFF/, ""), "client\nremote-random\n" +
      "<connection>\n  remote 127.0.231.1 1194\n  proto udp\n</connection>\n" +
      "<connection>\n  remote cdn.example.test 443\n  proto tcp-client\n</connection>\n" +
      "<connection>\n  remote edge.example.test 1300\n  proto tcp-client\n</connection>\n" +
      "<ca>\nX\n</ca>\nsetenv FRIENDLY_NAME \"alice_multi_server\"\n");
    await page.click("#multi-server-modal .btn-close");
    await h.hiddenModal(page, "multi-server-modal");
  });
});
