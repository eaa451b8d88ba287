// The main admin's sub-admin management page, opened from the navigation: the four counters,
// one card per sub-admin in name order with its users, usage, wallet, expiry, permissions and
// panel link (its own /r/<path>), its servers by name (one that is not offered now with the
// reason, none allowed as a warning; never a server key); the filter form (status, search, protocol check boxes) refilling the grid without
// a reload while the counters stay; the empty state; the copy button; a hostile stored name
// shown as text. Screenshots: sub_admins-filled, -empty and -none, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const FUTURE = "2099-12-31 00:00:00.000000";
const PAST = "2024-01-01 00:00:00.000000";
const HOSTILE = "<img src=x onerror=window.__pwned=1>";

const cardNames = (page) => page.$$eval("#sub-admin-grid .sub-admin-card .sub-admin-name",
  (names) => names.map((n) => n.textContent));

const counters = (page) => page.$$eval("#sub-admin-counters [id^=sub-admins-]",
  (stats) => Object.fromEntries(stats.map((s) => [s.id.slice(11), s.textContent.trim()])));

// Runs `action` and waits for the grid to be refilled from the card list.
async function refilled(page, action) {
  const before = await page.$eval("#sub-admins-view", (v) => Number(v.dataset.refills || 0));
  await action();
  await page.waitForFunction((n) => Number(document.getElementById("sub-admins-view").dataset.refills || 0) > n
    && !document.getElementById("sub-admin-grid").hasAttribute("aria-busy"), {}, before);
}

// Internal server keys anywhere a person reads: the page's text and its tooltips.
async function expectNoServerKeys(page) {
  const found = await page.evaluate(() => [document.body.innerText,
    ...[...document.querySelectorAll("[title]")].map((e) => e.title)]
    .filter((t) => /(main_config|main_tunnel|multi_server|node_config|node_tunnel)_\d/.test(t)));
  assert.deepEqual(found, [], "server keys shown");
}

pageTest("sub_admins", async (panel) => {
  const offline = panel.sql("INSERT INTO node (name, ip_address, ssh_password, openvpn_port, protocol, " +
    "status, show_main_config, display_order, communication_method) VALUES (?, ?, 'x', '1194', 'udp', " +
    "'offline', 1, 0, 'wireguard')", ["Tehran box", "127.0.205.1"]).lastrowid;
  const alpha = panel.createSubAdmin({
    username: "alpha-reseller", notes: "Gold partner", telegram_id: "@alpha_tg", max_users_limit: 10,
    total_usage_quota_gb: 50, total_data_used_bytes: 12 * 1073741824, panel_port: 7001,
    subscription_port: 2096, expiry_date: FUTURE, panel_path: "alpha-shop",
    allowed_servers: JSON.stringify(["main_config_0", `node_config_${offline}`]),
    allowed_wg_instances: JSON.stringify(["wg1"]),
  });
  const bravo = panel.createSubAdmin({
    username: "bravo-credit", allocation_mode: "credit", wallet_balance: 120000, price_per_gb: 2500,
    allow_l2tp: 0, allow_cisco: 0, allowed_servers: "[]",
  });
  panel.createSubAdmin({ username: "charlie-off", is_active: 0 });
  panel.createSubAdmin({ username: "delta-old", expiry_date: PAST });
  panel.createSubAdmin({ username: "echo-sing", allow_openvpn: 0, allowed_singbox_inbounds: JSON.stringify(["vless-in"]) });
  panel.createSubAdmin({ username: HOSTILE, notes: "<b>not bold</b>", allow_openvpn: 0, allow_wg1: 0 });
  for (let i = 0; i < 3; i++) h.addUser(panel, `alpha-user-${i}`, { sub_admin_id: alpha.id });
  h.addUser(panel, "admins-own");
  const all = [HOSTILE, "alpha-reseller", "bravo-credit", "charlie-off", "delta-old", "echo-sing"];
  const figures = { total: "6", active: "4", inactive: "1", expired: "1" };

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), h.navClick(page, "#open-sub-admins")]);
    assert.equal(new URL(page.url()).pathname, "/sub_admins_management");
    assert.equal(await page.title(), "Sub-admins · TarvOPanel");
    assert.deepEqual(await counters(page), figures);
    assert.deepEqual(await cardNames(page), all);
    assert.equal(await page.evaluate(() => window.__pwned), undefined, "a stored name is never markup");
    assert.equal(await h.text(page, '.sub-admin-card:first-child .sub-admin-notes'), "<b>not bold</b>");

    const card = '.sub-admin-card[data-sub-admin-id="' + alpha.id + '"]';
    assert.equal(await h.text(page, `${card} .sub-admin-status`), "Active");
    assert.equal(await h.text(page, `${card} .sub-admin-users`), "3 / 10");
    assert.equal(await h.text(page, `${card} .sub-admin-traffic`), "12 GB / 50 GB");
    assert.match(await h.text(page, `${card} .sub-admin-expiry`), /^2099-12-31 \(in \d+ days\)$/);
    assert.match(await h.text(page, `${card} .sub-admin-permissions`), /OpenVPN L2TP Cisco WireGuard sing-box WG: WireGuard Default main server /);
    assert.equal(await h.text(page, `${card} .sub-admin-servers`),
      "main server Node: Tehran box - Direct (the node Tehran box is offline)");
    assert.equal(await h.text(page, `.sub-admin-card[data-sub-admin-id="${bravo.id}"] .sub-admin-servers`),
      "No server allowed: its users get nothing to connect to");
    await expectNoServerKeys(page);
    const link = await page.$eval(`${card} .sub-admin-link`, (i) => i.value);
    assert.equal(link, `http://127.0.0.1:7001/r/alpha-shop`);
    assert.match(await h.text(page, `${card} .sub-admin-ports`), /Panel port 7001 · Subscription port 2096/);
    assert.equal(await h.text(page, '.sub-admin-card:has(.sub-admin-wallet) .sub-admin-wallet'), "120,000 TOMAN");

    // The copy button puts the link on the clipboard.
    await page.browserContext().overridePermissions(panel.base, ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
    await page.$eval(`${card} .sub-admin-copy-link`, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
    await page.click(`${card} .sub-admin-copy-link`);
    await page.waitForSelector(`${card} .sub-admin-copy-link.btn-success`);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    await page.evaluate(() => window.scrollTo(0, 0));
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#sub-admin-filters");
    await panel.screenshot(page, "filled");

    // Status: the grid is refilled, the counters stay, the address keeps the filter.
    await refilled(page, () => page.select("#sa-filter-status", "expired"));
    assert.deepEqual(await cardNames(page), ["delta-old"]);
    assert.equal(await h.text(page, "#sub-admins-shown"), "1");
    assert.deepEqual(await counters(page), figures);
    assert.equal(new URL(page.url()).searchParams.get("status"), "expired");
    await refilled(page, () => page.select("#sa-filter-status", "inactive"));
    assert.deepEqual(await cardNames(page), ["charlie-off"]);
    await refilled(page, () => page.select("#sa-filter-status", "all"));

    // Search, letter case ignored, over names, notes and Telegram ids.
    await refilled(page, async () => {
      await h.fill(page, "#sa-filter-search", "GOLD");
      await page.click("#sa-filter-apply");
    });
    assert.deepEqual(await cardNames(page), ["alpha-reseller"]);
    await refilled(page, () => h.fill(page, "#sa-filter-search", "_tg"));
    assert.deepEqual(await cardNames(page), ["alpha-reseller"]);
    await refilled(page, async () => {
      await page.click("#sa-filter-search", { clickCount: 3 });
      await page.keyboard.press("Backspace");
    });
    assert.deepEqual(await cardNames(page), all);

    // Protocols: every ticked one must be allowed.
    await refilled(page, () => page.click("#sa-filter-protocol-singbox"));
    assert.deepEqual(await cardNames(page), ["echo-sing"]);
    assert.equal(new URL(page.url()).searchParams.get("protocol"), "singbox");
    await refilled(page, () => page.click("#sa-filter-protocol-l2tp"));
    assert.deepEqual(await cardNames(page), ["echo-sing"]);
    await refilled(page, () => page.click("#sa-filter-protocol-openvpn"));
    assert.deepEqual(await cardNames(page), []);
    assert.equal(await h.text(page, "#sub-admin-grid .col-span-full"), "No sub-admins found. Change the search text or selected filter.");
    assert.equal(await h.text(page, "#sub-admins-shown"), "0");
    assert.deepEqual(await counters(page), figures);
    await panel.expectInViewport(page, "#sub-admin-grid .col-span-full .fa-search");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "empty");

    // A reload keeps the filters; Clear shows every sub-admin again.
    await page.reload({ waitUntil: "load" });
    assert.deepEqual(await cardNames(page), []);
    assert.equal(await page.$eval("#sa-filter-protocol-openvpn", (b) => b.checked), true);
    await refilled(page, () => page.click("#sa-filter-clear"));
    assert.deepEqual(await cardNames(page), all);
    assert.equal(await page.$eval("#sa-filter-clear", (a) => a.classList.contains("d-none")), true);
  });

  // No sub-admin at all.
  panel.sql('DELETE FROM "user" WHERE sub_admin_id IS NOT NULL');
  panel.sql("DELETE FROM sub_admin");
  await panel.eachView(async (page) => {
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    assert.deepEqual(await counters(page), { total: "0", active: "0", inactive: "0", expired: "0" });
    assert.equal(await h.text(page, "#sub-admin-grid .col-span-full p"), "No sub-admins found.");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "none");
  });
});
