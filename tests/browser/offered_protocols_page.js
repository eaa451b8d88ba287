// What the panel offers is what its servers run. Over a table of server set-ups (the main server
// with OpenVPN alone, with L2TP and WireGuard too, with OpenVPN alone and a node online) and
// roles (the main admin, a reseller with every server, a reseller with the main server only and
// no L2TP), each add-user dialog offers exactly the protocols that some server the new user may
// use runs; a user with all five gets downloads and subscription-page cards only for those, and
// wg1 under the name the settings show. The WireGuard view says where wg1 runs and that it is
// not set up on the main server. A reseller's enable and renewal that leave WireGuard undone
// say what was done and what failed, as a warning, not a failure.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const v = require("./list_view_helpers");

const CONF = { l2tp: "/etc/xl2tpd/xl2tpd.conf", cisco: "/etc/ocserv/ocserv.conf",
  wireguard: "/etc/wireguard/wg1.conf" };
const ALL = ["openvpn", "l2tp", "cisco", "wg1", "singbox"];
// Each set-up: the main server's installed protocols (besides OpenVPN), whether the node is
// online, and what a server then runs for a user of each role.
const SETUPS = [
  { name: "OpenVPN alone", main: [], node: false,
    offered: { admin: ["openvpn"], every: ["openvpn"], mainOnly: ["openvpn"] } },
  { name: "L2TP and WireGuard on the main server", main: ["l2tp", "wireguard"], node: false,
    offered: { admin: ["openvpn", "l2tp", "wg1"], every: ["openvpn", "l2tp", "wg1"],
      mainOnly: ["openvpn", "wg1"] } },
  { name: "OpenVPN alone and a node online", main: [], node: true,
    offered: { admin: ALL, every: ALL, mainOnly: ["openvpn"] } },
];
// The download sections and subscription-page protocols of a user with all five, as offered.
const SECTIONS = { openvpn: "openvpn", l2tp: "l2tp", cisco: "cisco", wg1: "wg1" };

function plant(panel, setup, nodeId) {
  for (const [key, file] of Object.entries(CONF)) {
    const at = panel.sys(file);
    if (setup.main.includes(key)) {
      fs.mkdirSync(path.dirname(at), { recursive: true });
      fs.writeFileSync(at, "\n");
    } else {
      fs.rmSync(at, { force: true });
    }
  }
  panel.sql("UPDATE node SET status = ? WHERE id = ?", [setup.node ? "online" : "offline", nodeId]);
}

const offeredInDialog = (page) => page.$$eval("#add-user-form .add-protocol", (boxes) =>
  boxes.map((b) => b.name.replace(/^enable_/, "")));

async function openAddDialog(page) {
  await page.click("#add-user-button");
  await h.shownModal(page, "add-user-modal");
}

async function closeModal(page, id) {
  await page.click(`#${id} .btn-close`);
  await h.hiddenModal(page, id);
}

async function downloadSections(page, view, username) {
  await h.rowMenu(page, view, username, "Download options");
  await h.shownModal(page, "download-modal");
  await page.waitForSelector("#download-modal[data-loaded]");
  // A section with servers: an address or a link to use.
  const sections = await page.$$eval("#download-sections [data-section]", (all) => all
    .filter((s) => !s.querySelector(".download-no-server"))
    .map((s) => ({ id: s.dataset.section, title: (s.querySelector("h3") || {}).textContent })));
  return sections.filter((s) => s.id !== "subscription");
}

pageTest("offered_protocols", async (panel) => {
  h.plantOpenVpnMain(panel);
  const nodeId = h.addNode(panel, "Frankfurt", "offline");
  const sellers = {
    every: panel.createSubAdmin({ username: "every-seller" }),
    mainOnly: panel.createSubAdmin({ username: "main-seller", allow_l2tp: 0,
      allowed_servers: JSON.stringify(["main_config_0"]) }),
  };
  const wg = { wg1_private_key: "cHJpdmF0ZS1rZXktb2YtYWxpY2UtZm9yLXRlc3Q=",
    wg1_public_key: "cHVibGljLWtleS1vZi1hbGljZS1mb3ItdGVzdHM=" };
  const everything = (ip) => ({ enable_openvpn: 1, enable_l2tp: 1, l2tp_password: "l2tp-pass",
    enable_cisco: 1, cisco_password: "cisco-pass", enable_wg1: 1, ...wg, wg1_ip: ip,
    token_salt: "salt" });
  h.addUser(panel, "alice", { ...everything("10.201.0.9"), allowed_nodes: String(nodeId) });
  h.addUser(panel, "bob", { ...everything("10.201.0.10"), allowed_nodes: String(nodeId),
    sub_admin_id: sellers.every.id });
  const roles = [
    { key: "admin", signIn: (page) => panel.signInAsAdmin(page), user: "alice" },
    { key: "every", signIn: (page) => panel.signIn(page, "every-seller", "reseller pass"), user: "bob" },
    { key: "mainOnly", signIn: (page) => panel.signIn(page, "main-seller", "reseller pass") },
  ];

  // The table, on a desktop: each set-up and role, the dialog, the downloads and the user's page.
  const pages = {};
  for (const role of roles) {
    pages[role.key] = await panel.open();
    await role.signIn(pages[role.key]);
  }
  for (const setup of SETUPS) {
    plant(panel, setup, nodeId);
    for (const role of roles) {
      const page = pages[role.key];
      const label = `${setup.name}, ${role.key}`;
      await panel.goto(page, "/");
      await page.waitForSelector("#live-figures[data-loaded]");
      await openAddDialog(page);
      assert.deepEqual(await offeredInDialog(page), setup.offered[role.key], `${label}: add dialog`);
      await closeModal(page, "add-user-modal");
      if (!role.user) continue;
      const want = setup.offered[role.key].filter((p) => SECTIONS[p]);
      const shown = await downloadSections(page, { name: "desktop" }, role.user);
      assert.deepEqual(shown.map((s) => s.id).sort(), want.map((p) => SECTIONS[p]).sort(),
        `${label}: download dialog`);
      const wg1 = shown.find((s) => s.id === "wg1");
      if (wg1) assert.equal(wg1.title, "WireGuard Default", `${label}: wg1's name`);
      await closeModal(page, "download-modal");

      const token = h.subscriptionToken(panel, role.user, "salt");
      const sub = await panel.open();
      await panel.goto(sub, `/sub/${token}/${role.user}`);
      await sub.waitForSelector("body[data-loaded]");
      await sub.waitForSelector("#sp-protocols > *");
      const titles = await sub.$$eval("#sp-protocols .sp-protocol .card-header h2", (hs) =>
        hs.map((x) => x.textContent));
      const expected = { openvpn: "OpenVPN", l2tp: "L2TP/IPsec", cisco: "Cisco AnyConnect",
        wg1: "WireGuard Default" };
      assert.deepEqual(titles.length, want.length, `${label}: subscription page ${titles}`);
      for (const p of want) {
        assert.ok(titles.some((t) => t.startsWith(expected[p].split(" ")[0])), `${label}: ${p} card`);
      }
      if (want.includes("wg1")) assert.ok(titles.includes("WireGuard Default"), `${label}: wg1 card name`);
      panel.expectNoErrors(sub);
      await sub.browserContext().close();
    }
  }
  for (const page of Object.values(pages)) {
    panel.expectNoErrors(page);
    await page.browserContext().close();
  }

  // The WireGuard view: where wg1 runs, in each set-up; the offline node it is on said so.
  const wgPlaces = [
    { setup: SETUPS[0], state: "Offline", active: "0",
      servers: ["Node: Frankfurt (offline)", "Not set up on main server"] },
    { setup: SETUPS[1], state: "Active", active: "1", servers: ["main server", "Node: Frankfurt (offline)"] },
    { setup: SETUPS[2], state: "Active", active: "1",
      servers: ["Node: Frankfurt", "Not set up on main server"] },
  ];
  const wg1Id = panel.sql("SELECT id FROM wireguard_instance WHERE name = 'wg1'").rows[0][0];
  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    for (const { setup, state, active, servers } of wgPlaces) {
      plant(panel, setup, nodeId);
      await v.openView(page, "wg-instances-view", "#open-wg-instances");
      const at = view.name === "desktop" ? `.wg-instance-row[data-instance-id="${wg1Id}"]`
        : `.wg-instance-card[data-instance-id="${wg1Id}"]`;
      assert.equal(await h.text(page, `${at} .wg-instance-active`), state, setup.name);
      assert.deepEqual(await page.$$eval(`${at} .wg-instance-servers > *`, (s) =>
        s.map((e) => e.textContent)), servers, setup.name);
      assert.doesNotMatch(await h.text(page, at), /Main Server and nodes/);
      assert.equal(await h.text(page, "#wg-instances-active"), active, `${setup.name}: active count`);
      if (setup === SETUPS[2]) await panel.screenshot(page, "wireguard", { fullPage: false });
    }
  });

  // A reseller's enable and renewal with WireGuard not set up on the main server: done, and
  // the warning says what failed. Shown on both views, with the add dialog's choice.
  plant(panel, SETUPS[0], nodeId);
  await panel.eachView(async (page, view) => {
    panel.sql("UPDATE \"user\" SET disabled_until = '2099-01-01 00:00:00.000000', " +
      "disable_reason = 'Manual' WHERE username = 'bob'");
    await panel.signIn(page, "every-seller", "reseller pass");
    await page.waitForSelector("#live-figures[data-loaded]");
    await openAddDialog(page);
    await panel.screenshot(page, "add-dialog", { fullPage: false });
    await closeModal(page, "add-user-modal");
    const toggle = `${h.entry(view, "bob")} .user-toggle`;
    await h.listSettled(page);
    assert.equal(await page.$eval(toggle, (e) => e.checked), false);
    await h.clearNotices(page);
    await page.click(toggle);
    const enabled = await h.lastNotice(page);
    assert.deepEqual(enabled, { kind: "warning",
      message: "Enabled; WireGuard could not be updated: WireGuard is not set up on the main server; " +
        "Node Frankfurt was not reached (the last check found it offline); it is brought up to date " +
        "when it answers again" });
    await h.listSettled(page);
    assert.equal(await page.$eval(toggle, (e) => e.checked), true, "the row says Active");
    assert.equal(h.userRow(panel, "bob", ["disabled_until"]).disabled_until, null);
    await page.waitForFunction(() => !document.querySelector("#action-toasts .toast.showing"));
    await panel.screenshot(page, "enabled", { fullPage: false });

    const before = h.userRow(panel, "bob", ["expiry_date"]).expiry_date;
    await h.clearNotices(page);
    await h.rowMenu(page, view, "bob", "Renew");
    await h.shownModal(page, "renew-modal");
    await page.click("#renew-form [type=submit]");
    const renewed = await h.lastNotice(page);
    assert.equal(renewed.kind, "warning");
    assert.match(renewed.message, /^User 'bob' renewed for 1 month\(s\); WireGuard could not be updated: /);
    await h.hiddenModal(page, "renew-modal");
    assert.notEqual(h.userRow(panel, "bob", ["expiry_date"]).expiry_date, before, "the expiry moved");
  });
});
