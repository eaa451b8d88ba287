// The user's subscription page in the states a user can meet it in: one protocol only (its own
// card and apps, nothing else), an OpenVPN server said once, an expired and a used-up plan that
// say whom to ask (the main admin's contact, a sub-admin's own, none), a reseller's user with no
// server and a sing-box user with no inbound (what is missing, no credentials without an
// address), and a link with a wrong token (a page of its own, no missing favicon).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");
const { setAdminContact, shown, opened } = require("./subpage_view_helpers");

const GB = 1024 ** 3;

// The app links the page lists, by their element ids.
const appIds = (page) => page.$$eval('[data-sp="apps"] a.sp-app', (links) => links.map((a) => a.id));
const cardTitles = (page) => page.$$eval("#sp-protocols .sp-protocol .card-header h2",
  (titles) => titles.map((x) => x.textContent));

pageTest("user_subpage_states", async (panel) => {
  setAdminContact(panel, "@panel_help");
  // WireGuard is set up on the main server.
  fs.mkdirSync(panel.sys("/etc/wireguard"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/wireguard/wg1.conf"), "\n");

  // A reseller made without ticking servers (its forms store "[]"), one with a contact.
  const bare = panel.createSubAdmin({ username: "bare_seller", allowed_servers: "[]" });
  const seller = panel.createSubAdmin({ username: "seller2", telegram_id: "seller2_support" });
  const mailer = panel.createSubAdmin({ username: "seller3", telegram_id: "help@seller3.example" });
  const users = {
    wg: { enable_wg1: 1 },
    ovpn: { enable_openvpn: 1 },
    expired: { enable_wg1: 1, expiry_date: "2020-01-01 00:00:00.000000" },
    used: { enable_wg1: 1, data_limit: 1, download_bytes: 2 * GB, sub_admin_id: seller.id },
    used_mail: { enable_wg1: 1, data_limit: 1, download_bytes: 2 * GB, sub_admin_id: mailer.id },
    used_bare: { enable_wg1: 1, data_limit: 1, download_bytes: 2 * GB, sub_admin_id: bare.id },
    resold: { enable_l2tp: 1, l2tp_password: "l2tp-pass", enable_cisco: 1, cisco_password: "cisco-pass",
      enable_wg1: 1, enable_openvpn: 1, sub_admin_id: bare.id },
    no_inbound: { enable_singbox: 1, allowed_singbox_inbounds: "[]" },
    partly: { enable_wg1: 1, enable_singbox: 1, allowed_singbox_inbounds: "[]" },
  };
  const paths = {};
  for (const [name, columns] of Object.entries(users)) {
    h.addUser(panel, name, { token_salt: `salt-${name}`, expiry_date: "2031-01-01 00:00:00.000000", ...columns });
    paths[name] = `/sub/${h.subscriptionToken(panel, name, `salt-${name}`)}/${name}`;
  }

  await panel.eachView(async (page) => {
    // WireGuard only: its card and its apps; no sing-box address, no other protocol's app.
    await opened(panel, page, paths.wg, "wireguard only");
    assert.deepEqual(await cardTitles(page), ["WireGuard Default"]);
    const apps = await appIds(page);
    assert.ok(apps.length > 0, "the WireGuard apps are listed");
    assert.ok(apps.every((id) => id.startsWith("wg-")), `apps: ${apps}`);
    assert.equal(await shown(page, "#sp-subscription"), false);
    assert.equal(await shown(page, '[data-sp="state-help"]'), false);
    assert.equal(await page.$("#sp-no-servers, #sp-missing"), null);
    await panel.screenshot(page, "wireguard");

    // OpenVPN: the main server's name once in its card, and the OpenVPN apps only.
    await opened(panel, page, paths.ovpn, "openvpn");
    const card = await page.$$eval("#sp-protocols .sp-protocol", (cards) => cards.map((c) => c.innerText));
    assert.equal(card.length, 1);
    assert.equal(card[0].match(/main server/gi).length, 1, `card: ${card[0]}`);
    assert.ok((await appIds(page)).every((id) => !/^(wg|cisco|happ|hiddify)-/.test(id)));

    // Expired, a main admin's user: what to do and whom to ask.
    await opened(panel, page, paths.expired, "expired");
    assert.equal(await h.text(page, '[data-sp="state"]'), "Expired");
    assert.match(await h.text(page, '[data-sp="state-help"]'), /has expired\. To renew it, contact support:/);
    assert.equal(await page.$eval('[data-sp="state-help"] a', (a) => a.href), "https://t.me/panel_help");
    await panel.screenshot(page, "expired");

    // Used up: a sub-admin's user gets its sub-admin's contact, never the main admin's.
    await opened(panel, page, paths.used, "used up");
    assert.equal(await h.text(page, '[data-sp="state"]'), "Data limit reached");
    assert.match(await h.text(page, '[data-sp="state-help"]'), /all the data of your plan\. To get more/);
    assert.equal(await page.$eval('[data-sp="state-help"] a', (a) => a.href), "https://t.me/seller2_support");
    // A contact that is no link is shown as it is.
    await opened(panel, page, paths.used_mail, "used up, a mail contact");
    assert.match(await h.text(page, '[data-sp="state-help"]'), /contact support: help@seller3\.example$/);
    assert.equal(await h.text(page, '#sp-contact [data-sp="contact"]'), "help@seller3.example");
    assert.equal(await shown(page, "#sp-contact"), true);
    await opened(panel, page, paths.used_bare, "used up, no contact");
    assert.match(await h.text(page, '[data-sp="state-help"]'), /ask whoever gave you this subscription/);
    assert.equal(await page.$('[data-sp="state-help"] a'), null);

    // A reseller's user with no server: the notice, not credentials without an address.
    await opened(panel, page, paths.resold, "no server");
    assert.deepEqual(await cardTitles(page), []);
    assert.equal(await h.text(page, "#sp-no-servers h2"), "No server is set up for your account yet");
    const missing = await page.$$eval("#sp-no-servers li", (items) => items.map((i) => i.textContent));
    assert.deepEqual(missing.map((m) => m.split(":")[0]), ["WireGuard", "OpenVPN", "L2TP/IPsec", "Cisco AnyConnect"]);
    assert.equal(await page.$('[data-copy="l2tp-pass"], [data-copy="cisco-pass"]'), null);
    assert.equal(await shown(page, "#sp-apps"), false);
    await panel.screenshot(page, "no-server");

    // sing-box with no inbound: what is missing, in both languages.
    await opened(panel, page, paths.no_inbound, "no inbound");
    assert.match(await h.text(page, "#sp-no-servers li"), /^sing-box: no inbound/);
    assert.equal(await shown(page, "#sp-subscription"), true);
    await page.click('[data-lang-choice="fa"]');
    assert.equal(await h.text(page, "#sp-no-servers h2"), "هنوز هیچ سروری برای حساب شما تنظیم نشده است");
    await panel.expectNoStrayText(page, "no inbound, fa");
    await panel.screenshot(page, "no-inbound-fa");
    await page.click('[data-lang-choice="en"]');

    // Part of it missing: the cards there are, and a word on the rest.
    await opened(panel, page, paths.partly, "partly");
    assert.deepEqual(await cardTitles(page), ["WireGuard Default"]);
    assert.match(await h.text(page, "#sp-missing li"), /^sing-box: no inbound/);
    assert.ok((await appIds(page)).every((id) => id.startsWith("wg-")));

    // A wrong token: the same refusal, as a page that says the link is not valid.
    const wrong = paths.wg.replace(/\/sub\/[^/]+\//, "/sub/000000/");
    panel.allowStatus(page, 403, wrong);
    const reply = await panel.goto(page, wrong);
    assert.equal(reply.status(), 403);
    assert.equal(await h.text(page, "#sp-invalid-link h1"), "This subscription link is not valid");
    assert.equal(await page.title(), "Invalid link · TarvOPanel");
    assert.match(await page.$eval('link[rel="icon"]', (l) => l.href), /favicon\.svg$/);
    await panel.expectNoStrayText(page, "wrong token");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "invalid-link");
  });
});
