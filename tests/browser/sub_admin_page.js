// A sub-admin's own user list: its allowance card and servers (by name, a node's tunnel too),
// folded on a phone under one button so that its users come first, only its users, the filters,
// the add-user dialog offering what it may hand out and creating a user of its own through the
// real route; a switched-off account is sent back to the login page.
"use strict";
const assert = require("node:assert/strict");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");
const { setUpOnMain } = h;

const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

function listed(page, view) {
  const selector = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  return page.$$eval(selector, (items) => items.map((e) => e.dataset.username));
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.trim());
}

pageTest("sub_admin", async (panel) => {
  makeOpenVpnServer(panel);
  // Every protocol runs on the main server: what the dialog offers is what the sub-admin may
  // hand out.
  setUpOnMain(panel, ["l2tp", "cisco", "wireguard", "singbox"]);
  const { lastrowid: nodeId } = panel.sql(
    "INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, status, " +
    "show_main_config, display_order, communication_method) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
    ["Frankfurt edge", "127.0.203.1", "x", "1194", "udp", "offline", 1, 0, "wireguard"]);
  const tunnel = panel.sql("INSERT INTO tunnel_profile (server_type, node_id, name, address, visible, " +
    "show_openvpn, show_cisco, show_l2tp, show_wg1, show_singbox) VALUES ('node', ?, 'Relay A', " +
    "'relay.example.test', 1, 1, 1, 1, 1, 1)", [nodeId]).lastrowid;
  const seller = panel.createSubAdmin({
    username: "seller1", password: "seller pass", max_users_limit: 10, total_usage_quota_gb: 50,
    total_data_used_bytes: 1610612736, allocation_mode: "credit", wallet_balance: 120000,
    price_per_gb: 2500, allow_cisco: 0, allow_wg1: 0,
    allowed_servers: JSON.stringify(["main_config_0", `node_config_${nodeId}`, `node_tunnel_${tunnel}`]),
  });
  const other = panel.createSubAdmin({ username: "seller2" });
  const add = (name, owner, notes = null) => panel.sql(
    'INSERT INTO "user" (username, sub_admin_id, notes, max_clients, data_limit_unit, ' +
    "download_bytes, upload_bytes, enable_openvpn, enable_l2tp, enable_cisco, enable_wg1, " +
    "enable_singbox, activation_type, allowed_wg_instances) " +
    "VALUES (?, ?, ?, 1, 'GB', 0, 0, 1, 0, 0, 0, 0, 'fixed_date', '[]')", [name, owner, notes]);
  add("alpha-home", seller.id, "family");
  add("beta-office", seller.id);
  add("gamma-phone", seller.id, "family");
  add("not-mine", other.id);
  add("admins-own", null);

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signIn(page, seller.username, seller.password);
    assert.equal(new URL(page.url()).pathname, "/");
    const users = panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id = ?', [seller.id]).rows[0][0];
    assert.equal(await text(page, "#allowance-users"), `${users} / 10`);
    // Pay as you go: what is used, paid from the wallet; the stored quota does not apply.
    assert.equal(await text(page, "#allowance-traffic"), "1.5 GB used");
    assert.equal(await text(page, "#allowance-balance"), "120,000 TOMAN");
    const servers = await page.$$eval("#allowed-servers .badge", (b) => b.map((e) => e.textContent.trim()));
    // The node is offline: its servers say so.
    assert.deepEqual(servers, ["main server", "Node: Frankfurt edge (the node Frankfurt edge is offline)",
      "Node: Frankfurt edge, tunnel Relay A (the node Frankfurt edge is offline)"]);
    assert.deepEqual(await page.$$eval("#allowed-servers [title]", (t) => t.map((e) => e.title)), [],
      "no server keys as tooltips");
    const mine = await listed(page, view);
    assert.equal(mine.length, users);
    assert.ok(!mine.includes("not-mine") && !mine.includes("admins-own"), "only its own users");
    assert.equal(await page.$("#filter-owner"), null, "no owner selector");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#add-user-button", { whole: true });
    if (view.name === "phone") {
      // The users first, the sub-admin's own cards folded above them until asked for.
      await panel.expectInViewport(page, h.entry(view, mine[0]));
      assert.equal(await page.$eval("#allowance-card", (c) => c.checkVisibility()), false);
      await panel.screenshot(page, "list-folded", { fullPage: false });
      await page.click("#my-account-toggle");
      await page.waitForSelector("#my-account.show #allowance-card", { visible: true });
      assert.equal(await page.$eval("#my-account-toggle", (b) => b.getAttribute("aria-expanded")), "true");
    } else {
      assert.equal(await page.$eval("#my-account-toggle", (b) => b.checkVisibility()), false);
    }
    await panel.expectInViewport(page, "#allowance-card");
    await panel.screenshot(page, "list");

    // Search counts what it finds, in place.
    await page.type("#filter-search", "family");
    await page.click("#filter-apply");
    await page.waitForFunction(() => !document.querySelector("#user-list[aria-busy]") &&
      document.querySelector("#total-users-count").textContent === "2");
    assert.deepEqual((await listed(page, view)).sort(), ["alpha-home", "gamma-phone"]);
    assert.equal(await text(page, "#total-users-count"), "2");
    assert.match(await text(page, "#total-users-found"), /found/);
    assert.deepEqual(Object.fromEntries(new URL(page.url()).searchParams), { search: "family" });
    await panel.expectInViewport(page, "#user-list");
    await panel.screenshot(page, "searched");

    // Its own user, through the dialog.
    await panel.goto(page, "/");
    await h.listReady(page);
    await page.click("#add-user-button");
    await page.waitForSelector("#add-user-modal.show", { visible: true });
    await h.pickersRead(page);
    const offered = await page.$$eval(".add-protocol", (boxes) => boxes.map((b) => b.name));
    assert.deepEqual(offered, ["enable_openvpn", "enable_l2tp", "enable_singbox"]);
    await page.click("#add-enable_l2tp");
    await page.click("#add-enable_singbox");
    const name = `own-${view.name}`;
    await page.type("#add-username", name);
    await panel.screenshot(page, "dialog");
    await page.click("#add-user-submit");
    await page.waitForSelector("#add-user-result.alert-success", { visible: true, timeout: limit(120000) });
    assert.equal(await text(page, "#add-user-result"), "1 user(s) created.");
    assert.equal((await listed(page, view))[0], name);
    assert.deepEqual(panel.sql('SELECT sub_admin_id FROM "user" WHERE username = ?', [name]).rows,
      [[seller.id]]);
    await page.click("#add-user-modal .btn-close");
    await page.waitForSelector("#add-user-modal", { hidden: true });
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "added");
  });

  // A sub-admin without any server list is limited by none: it reads so.
  const free = await panel.open();
  for (const route of PICKER_ROUTES) panel.allowStatus(free, 404, route);
  await panel.signIn(free, other.username, other.password);
  assert.equal(await text(free, "#allowed-servers p"), "Every server of the panel.");
  panel.expectNoErrors(free);
  await free.browserContext().close();

  // A switched-off account is signed out at its next page.
  const page = await panel.open();
  for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
  await panel.signIn(page, seller.username, seller.password);
  assert.equal(new URL(page.url()).pathname, "/");
  // The dashboard's counters may be asking the moment the account goes off: refused.
  panel.allowStatus(page, 403, "/get_dashboard_stats");
  panel.sql("UPDATE sub_admin SET is_active = 0 WHERE id = ?", [seller.id]);
  await panel.goto(page, "/");
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await text(page, ".alert-danger"), "Your account is disabled or has expired.");
  await panel.goto(page, "/");
  assert.equal(new URL(page.url()).pathname, "/login", "the session was emptied");
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
