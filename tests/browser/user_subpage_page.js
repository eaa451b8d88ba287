// The user's own subscription page, opened from its address as the user does, on a phone and a
// desktop and in both languages: usage, the protocol cards with copy and QR, the app links with
// an owner's override, device removal; and a sub-admin's custom body and script, whose script
// runs sandboxed and cannot reach the panel with the viewer's session.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1024 ** 3;
const PROBE = "/?probe=sandbox";

function addDevice(panel, userId, hwid, model) {
  return panel.sql("INSERT INTO user_hwid (user_id, hwid, device_os, ver_os, device_model, first_seen, " +
    "last_seen) VALUES (?, ?, 'Android', '14', ?, '2025-01-02 10:00:00.000000', ?)",
  [userId, hwid, model, `2025-01-0${hwid.length % 9 + 1} 11:00:00.000000`]).lastrowid;
}

// What the page shows once its data is in.
async function opened(panel, page, path) {
  const reply = await panel.goto(page, path);
  assert.equal(reply.status(), 200);
  await page.waitForSelector("body[data-loaded]");
  assert.equal(await page.$eval("body", (b) => b.dataset.loaded), "true");
}

// The errors that the sandboxed script's refused probe leaves in the browser's log are the
// test's own doing.
function forgiveProbe(panel, page) {
  const watch = panel.pages.get(page);
  watch.errors = watch.errors.filter((e) => !/probe=sandbox|CORS policy/.test(e.text));
}

pageTest("user_subpage", async (panel) => {
  // The main server runs L2TP, Cisco and WireGuard too.
  h.setUpOnMain(panel, ["l2tp", "cisco", "wireguard"]);
  const seller = panel.createSubAdmin({ username: "seller1" });
  const inbound = panel.sql("INSERT INTO singbox_inbound (tag, type, listen_port, security, is_active, " +
    "is_default, display_name) VALUES ('vless-main', 'vless', 8443, 'none', 1, 0, 'Fast lane')").lastrowid;
  panel.sql("INSERT INTO singbox_server_association (inbound_id, server_identifier) VALUES (?, 'main')", [inbound]);
  const users = {};
  for (const name of ["alice", "bob"]) {
    users[name] = {
      salt: `salt-${name}`,
      id: h.addUser(panel, name, {
        token_salt: `salt-${name}`, enable_singbox: 1, allowed_singbox_inbounds: '["vless-main"]',
        enable_l2tp: 1, l2tp_password: `l2tp-${name}`, data_limit: 10, download_bytes: 3 * GB,
        upload_bytes: GB, expiry_date: "2031-05-06 00:00:00.000000",
        sub_admin_id: name === "bob" ? seller.id : null,
      }),
    };
    users[name].path = `/sub/${h.subscriptionToken(panel, name, users[name].salt)}/${name}`;
  }
  // The sub-admin's own app link and its custom body (the default one with its own heading)
  // and script; the script tries the panel's start page with the viewer's cookies.
  panel.sql("UPDATE sub_admin SET subpage_app_links = ? WHERE id = ?",
    [JSON.stringify({ singbox_android: "https://apps.example.com/happ" }), seller.id]);
  const template = fs.readFileSync(`${__dirname}/../../templates/subpage/user_subpage.html`, "utf8");
  const defaultBody = template.split('<div id="__custom_subpage_body_start__" style="display:none"></div>')[1]
    .split('<div id="__custom_subpage_body_end__" style="display:none"></div>')[0];
  const probe = `
    document.body.dataset.cookie = (() => { try { return document.cookie ? "seen" : "none"; }
      catch (e) { return "refused"; } })();
    fetch(${JSON.stringify(PROBE)}, { credentials: "include" })
      .then((r) => r.text()).then((t) => { document.body.dataset.probe = /logout/i.test(t) ? "session" : "no-session"; })
      .catch(() => { document.body.dataset.probe = "refused"; });`;
  panel.sql("UPDATE sub_admin SET custom_subpage_html = ?, custom_subpage_script = ? WHERE id = ?",
    [`<h2 class="h5 mb-3" id="seller-heading"><i class="fas fa-heart" id="seller-icon" aria-hidden="true"></i> ` +
      `Seller One's VPN</h2>${defaultBody}`, probe, seller.id]);

  await panel.eachView(async (page, view) => {
    const alice = users.alice;
    panel.sql("DELETE FROM user_hwid WHERE user_id = ?", [alice.id]);
    const first = addDevice(panel, alice.id, `hw-a-${view.name}`, "Pixel 8");
    addDevice(panel, alice.id, `hw-b-${view.name}-x`, "Galaxy S24");
    await page.browserContext().overridePermissions(panel.base, ["clipboard-read", "clipboard-write",
      "clipboard-sanitized-write"]);

    // English: usage, expiry, the subscription address, one card per protocol.
    await opened(panel, page, alice.path);
    assert.equal(await page.$eval("html", (e) => e.dir), "ltr");
    assert.equal(await h.text(page, '[data-sp="username"]'), "alice");
    assert.equal(await h.text(page, '[data-sp="state"]'), "Active");
    assert.equal(await h.text(page, '[data-sp="usage"]'), "4.00 GB of 10.00 GB");
    assert.equal(await page.$eval('[data-sp="usage-bar"]', (e) => e.style.width), "40%");
    assert.equal(await h.text(page, '[data-sp="expiry"]'), "2031-05-06");
    assert.equal(await page.$eval('[data-sp="sub-url"]', (e) => e.value), panel.url(alice.path));
    const titles = await page.$$eval("#sp-protocols .card-header h2", (hs) => hs.map((x) => x.textContent));
    assert.deepEqual(titles, ["Fast lane", "L2TP/IPsec"]);
    // The inbound's name is its card's title, not said again for its one server.
    assert.equal((await page.$eval("#sp-protocols .sp-protocol", (c) => c.innerText)).match(/Fast lane/g).length, 1);
    assert.equal(await page.$$eval("#sp-devices [data-device]", (d) => d.length), 2);
    await panel.expectNoStrayText(page, "en");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#sp-status");
    await panel.screenshot(page, "en");

    // Copy: the L2TP password reaches the clipboard.
    const l2tp = await page.$$eval("#sp-protocols [data-copy]", (bs) => bs.map((b) => b.dataset.copy));
    assert.ok(l2tp.includes("l2tp-alice"));
    await page.click('#sp-protocols [data-copy="l2tp-alice"]');
    await page.waitForSelector('#sp-protocols [data-copy="l2tp-alice"][data-copied]');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "l2tp-alice");

    // QR of the subscription address.
    await page.click('[data-qr-from="sub-url"]');
    await h.shownModal(page, "sp-qr-modal");
    assert.equal(await h.text(page, "#sp-qr-text"), panel.url(alice.path));
    const drawn = await page.$eval("#sp-qr-canvas", (c) => c.width > 100 &&
      c.getContext("2d").getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 0 && v < 50));
    assert.ok(drawn, "the QR code is drawn");
    await panel.expectNoStrayText(page, "qr");
    await panel.screenshot(page, "qr");
    await page.click("#sp-qr-modal .btn-close");
    await h.hiddenModal(page, "sp-qr-modal");

    // Persian, right to left; the choice holds over a reload.
    await page.click('[data-lang-choice="fa"]');
    assert.equal(await page.$eval("html", (e) => e.dir), "rtl");
    assert.match(await page.$eval("#bootstrap-css", (e) => e.href), /\/static\/bundles\/subpage_rtl-[0-9a-zA-Z]+\.css$/);
    assert.equal(await h.text(page, '[data-sp="state"]'), "فعال");
    await opened(panel, page, alice.path);
    assert.equal(await page.$eval("html", (e) => e.lang), "fa");
    await page.waitForFunction(() => getComputedStyle(document.body).direction === "rtl");
    await panel.expectNoStrayText(page, "fa");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "fa");

    // Removing a device asks once more, then it is gone here and in the database.
    const button = `[data-remove-device="${first}"]`;
    await page.click(button);
    assert.equal(await h.text(page, button), "حذف شود؟");
    await page.click(button);
    await page.waitForSelector(`[data-device="${first}"]`, { hidden: true });
    assert.equal(panel.sql("SELECT COUNT(*) FROM user_hwid WHERE id = ?", [first]).rows[0][0], 0);
    assert.equal(await page.$$eval("#sp-devices [data-device]", (d) => d.length), 1);
    await panel.expectNoStrayText(page, "a device removed");
    await page.click('[data-lang-choice="en"]');
  });

  // The sub-admin's page, viewed by a signed-in main admin: the custom body with the page's
  // data, the sub-admin's app link, and a script that gets neither cookies nor the session.
  await panel.eachView(async (page) => {
    await panel.signInAsAdmin(page);
    const reply = await panel.goto(page, users.bob.path);
    assert.match(reply.headers()["content-security-policy"] || "", /sandbox allow-scripts/);
    await page.waitForSelector("body[data-loaded]");
    assert.equal(await page.$eval("body", (b) => b.dataset.loaded), "true");
    assert.equal(await h.text(page, "#seller-heading"), "Seller One's VPN");
    // An owner's body may show any icon of the set, not only those of the page's own.
    assert.equal(await page.$eval("#seller-icon", (i) => getComputedStyle(i, "::before").content), '"\uf004"');
    assert.equal(await h.text(page, '[data-sp="username"]'), "bob");
    assert.equal(await page.$eval("#happ-android-link", (a) => a.href), "https://apps.example.com/happ");
    await page.waitForSelector("body[data-probe]");
    assert.notEqual(await page.$eval("body", (b) => b.dataset.probe), "session");
    assert.notEqual(await page.$eval("body", (b) => b.dataset.cookie), "seen");
    await panel.expectNoStrayText(page, "custom");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "custom");
    forgiveProbe(panel, page);
  });
});
