// The subscription page in Persian under the panel's Jalali calendar, as a user reads it: the
// usage line runs right to left with each figure kept whole, in Persian digits with the Persian
// decimal separator and its unit in words; a count of days in Persian digits too; the dates
// Jalali in Persian digits as the admin's list shows them, the times naming the zone in Persian,
// and the page's own words all Persian (the product names aside).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1024 ** 3;
// Names of products and units, which stay as they are written in every language.
const KEPT = new Set(["OpenVPN", "WireGuard", "sing-box", "L2TP/IPsec", "L2TP", "IPsec", "Cisco",
  "AnyConnect", "QR", "vless", "Android", "iOS", "Windows", "macOS"]);

// The Latin words of the page's own texts that a person sees or a screen reader says: text
// outside the user's data (isolated with bdi or a left-to-right mark), the app buttons and the
// language switch; and the labels and titles of what is shown.
function latinWords() {
  const own = (node) => !node.closest("script, style, template, [lang=en], bdi, [dir=ltr], .sp-app, #sp-page");
  const shown = (e) => e.getClientRects().length && getComputedStyle(e).visibility !== "hidden";
  const words = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (owner && own(owner) && shown(owner)) words.push(...(node.textContent.match(/[A-Za-z][\w/.-]*/g) || []));
  }
  for (const e of document.querySelectorAll("[aria-label], [title]")) {
    if (!own(e) || !shown(e)) continue;
    for (const text of [e.getAttribute("aria-label"), e.getAttribute("title")]) {
      words.push(...((text || "").match(/[A-Za-z][\w/.-]*/g) || []));
    }
  }
  return words;
}

pageTest("user_subpage_persian", async (panel) => {
  h.plantOpenVpnMain(panel);
  h.setUpOnMain(panel, ["l2tp"]);
  const settingsFile = panel.sys("/root/settings.json");
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, "utf8")) : {};
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, calendar_system: "jalali" }));
  const inbound = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active, " +
    "is_default, display_name) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0, 'مسیر سریع')").lastrowid;
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')", [inbound]);
  const id = h.addUser(panel, "sara", { token_salt: "salt-s", enable_openvpn: 1, enable_l2tp: 1,
    l2tp_password: "l2tp-pass", enable_singbox: 1, allowed_singbox_inbounds: '["vless-main"]',
    data_limit: 100, download_bytes: 10 * GB, upload_bytes: 4 * GB,
    expiry_date: "2027-01-30 00:00:00.000000" });
  panel.sql("INSERT INTO user_hwid (user_id, hwid, device_os, ver_os, device_model, first_seen, last_seen) " +
    "VALUES (?, 'hw-1', 'Android', '14', 'Pixel 8', '2026-03-20 10:00:00.000000', '2026-03-21 09:05:00.000000')", [id]);
  const subpage = `/sub/${h.subscriptionToken(panel, "sara", "salt-s")}/sara`;
  h.addUser(panel, "reza", { token_salt: "salt-r", enable_openvpn: 1, activation_type: "flexible_days",
    pending_activation_days: 30, data_limit: 500, data_limit_unit: "MB", download_bytes: 1536 });
  const waiting = `/sub/${h.subscriptionToken(panel, "reza", "salt-r")}/reza`;

  // The admin's own list under the same calendar.
  const admin = await panel.open();
  await panel.signInAsAdmin(admin);
  await h.listReady(admin);
  const listed = await h.text(admin, '#user-rows tr.user-row[data-username="sara"] .user-expiry');
  assert.equal(listed, "۱۴۰۵/۱۱/۱۰");
  await admin.browserContext().close();

  await panel.eachView(async (page, view) => {
    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    assert.equal(await page.title(), "sara · TarvOPanel");
    await page.click('[data-lang-choice="fa"]');
    await page.waitForSelector('html[lang="fa"][dir="rtl"]');
    await page.waitForSelector('[data-sp="state"]:not([data-i18n])');

    // The usage line: a right-to-left sentence whose figures are isolated left-to-right runs,
    // the amount used on the right (read first), the limit on the left.
    const usage = await page.$eval('[data-sp="usage"]', (line) => {
      const figures = [...line.querySelectorAll("bdi")];
      return {
        direction: getComputedStyle(line).direction,
        dir: line.getAttribute("dir"),
        figures: figures.map((f) => ({ text: f.textContent, direction: getComputedStyle(f).direction,
          left: f.getBoundingClientRect().left, right: f.getBoundingClientRect().right })),
        text: line.textContent,
      };
    });
    assert.equal(usage.direction, "rtl", JSON.stringify(usage));
    assert.equal(usage.dir, null);
    assert.deepEqual(usage.figures.map((f) => [f.text, f.direction]),
      [["۱۴٫۰۰ گیگابایت", "rtl"], ["۱۰۰٫۰۰ گیگابایت", "rtl"]], JSON.stringify(usage));
    assert.equal(usage.text, "۱۴٫۰۰ گیگابایت از ۱۰۰٫۰۰ گیگابایت");
    assert.ok(usage.figures[0].left > usage.figures[1].right, `the amount used reads first: ${JSON.stringify(usage)}`);

    // The dates in the panel's calendar, in Persian digits, as the admin's list writes them.
    assert.equal(await h.text(page, '[data-sp="expiry"]'), listed);
    const seen = await h.text(page, '[data-device] .small');
    assert.match(seen, /۱۴۰۵\/۰۱\/۰۱ ۰۹:۰۵/, seen);
    assert.ok(!/Asia|Tehran|[0-9]/.test(seen), seen);

    // The main server in the page's words.
    const servers = await page.$$eval("#sp-protocols .sp-protocol", (cards) => cards.map((c) => c.innerText).join("\n"));
    assert.match(servers, /سرور اصلی/, servers);
    assert.ok(!/main server/i.test(servers), servers);

    // No Latin digit or unit among the account's figures.
    const status = await h.text(page, "#sp-status");
    assert.doesNotMatch(status, /[0-9]|\b[KMGT]?B\b/, status);

    const left = (await page.evaluate(latinWords)).filter((word) => !KEPT.has(word));
    assert.deepEqual(left, [], `English left on the Persian page (${view.name})`);
    await panel.expectNoOverflow(page);
    await panel.expectNoStrayText(page, "Persian");
    await panel.screenshot(page, "fa");

    // Back in English the figures read as before and the date stays in the panel's calendar.
    await page.click('[data-lang-choice="en"]');
    await page.waitForSelector('html[lang="en"][dir="ltr"]');
    assert.equal(await h.text(page, '[data-sp="usage"]'), "14.00 GB of 100.00 GB");
    assert.equal(await h.text(page, '[data-sp="expiry"]'), "1405/11/10");

    // A plan counted in days from the first connection, its figures in megabytes and bytes: in
    // Persian the same numbering throughout.
    await panel.goto(page, waiting);
    await page.waitForSelector("body[data-loaded]");
    assert.equal(await h.text(page, '[data-sp="usage"]'), "< 0.01 MB of 500.00 MB");
    assert.equal(await h.text(page, '[data-sp="expiry"]'), "30 days from the first connection");
    await page.click('[data-lang-choice="fa"]');
    await page.waitForSelector('html[lang="fa"][dir="rtl"]');
    assert.equal(await h.text(page, '[data-sp="usage"]'), "< ۰٫۰۱ مگابایت از ۵۰۰٫۰۰ مگابایت");
    assert.equal(await h.text(page, '[data-sp="expiry"]'), "۳۰ روز از نخستین اتصال");
    await panel.screenshot(page, "fa-days", { fullPage: false });
    await page.click('[data-lang-choice="en"]');
    await page.waitForSelector('html[lang="en"][dir="ltr"]');
  });
});
