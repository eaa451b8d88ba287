// A sub-admin given no server: its add-user dialog says that new users would have nothing to
// connect to and offers no protocol, a name already taken is created under another name that the
// success message gives, the heading counts "1 user", and the download options of a user made
// while it still had servers say that no server offers its protocols instead of showing
// credentials without an address. A sub-admin with a server is not warned and is offered what
// that server runs.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");

async function openAddDialog(page) {
  await page.click("#add-user-button");
  await h.shownModal(page, "add-user-modal");
}

pageTest("user_reseller_add", async (panel) => {
  makeOpenVpnServer(panel);
  // L2TP and Cisco are installed: their credentials are what a user without a server was shown.
  for (const file of ["/etc/xl2tpd/xl2tpd.conf", "/etc/ocserv/ocserv.conf"]) {
    fs.mkdirSync(path.dirname(panel.sys(file)), { recursive: true });
    fs.writeFileSync(panel.sys(file), "\n");
  }
  // Made without ticking a server: its users pass to none.
  const bare = panel.createSubAdmin({ username: "bare-seller", allowed_servers: "[]" });
  const served = panel.createSubAdmin({ username: "served-seller",
    allowed_servers: JSON.stringify(["main_config_0"]) });
  h.addUser(panel, "taken");
  // Made while its owner still had servers.
  h.addUser(panel, "earlier", { sub_admin_id: bare.id, enable_openvpn: 1, enable_l2tp: 1,
    l2tp_password: "l2tp-pass", enable_cisco: 1, cisco_password: "cisco-pass" });

  await panel.eachView(async (page, view) => {
    await panel.signIn(page, bare.username, bare.password);
    await page.waitForSelector("#live-figures[data-loaded]");
    await openAddDialog(page);
    await h.pickersRead(page);
    await page.waitForSelector("#add-user-no-servers", { visible: true });
    assert.match(await h.text(page, "#add-user-no-servers"), /^No server is assigned to you yet: users you add now have nothing to connect to/);
    await panel.expectInViewport(page, "#add-user-no-servers", { whole: true });
    // No server it may use runs anything: no protocol is offered.
    assert.equal(await page.$$eval("#add-user-form .add-protocol", (b) => b.length), 0);
    assert.match(await h.text(page, "#add-no-protocols"), /^No server you may use runs a protocol yet/);
    await panel.expectNoStrayText(page, "add dialog");
    await panel.screenshot(page, "dialog", { fullPage: false });

    // The taken name: created under another, and the message says which.
    await page.type("#add-username", "taken");
    await page.click("#add-user-submit");
    await page.waitForSelector("#add-user-result:not(.d-none)", { visible: true, timeout: limit(120000) });
    const [created] = panel.sql('SELECT username FROM "user" WHERE sub_admin_id = ? ORDER BY id DESC LIMIT 1',
      [bare.id]).rows.map((r) => r[0]);
    assert.match(created, /^taken\w+$/);
    assert.equal(await h.text(page, "#add-user-result"),
      `User '${created}' created: the name 'taken' was already taken.`);
    assert.equal(await page.$eval("#add-user-result", (e) => e.classList.contains("alert-success")), true);
    await page.waitForFunction((name) => document.querySelector(`.user-row[data-username="${name}"], ` +
      `.user-card[data-username="${name}"]`), {}, created);
    await page.click("#add-user-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "add-user-modal");
    const own = panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id = ?', [bare.id]).rows[0][0];
    assert.equal(await h.text(page, "#total-users-count"), String(own));
    assert.equal(await h.text(page, "#total-users-noun"), own === 1 ? "user" : "users");
    assert.equal(await h.text(page, "#list-showing"), `Showing 1–${own} of ${own}`);

    assert.deepEqual(h.userRow(panel, created, ["enable_openvpn", "enable_l2tp", "enable_cisco"]),
      { enable_openvpn: 0, enable_l2tp: 0, enable_cisco: 0 });

    // The earlier user's download options: nothing to connect to, said once, and no
    // credentials without an address.
    await h.rowMenu(page, view, "earlier", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector("#download-modal[data-loaded]");
    assert.match(await h.text(page, "#download-sections .download-nothing"), /^No server offers this user's protocols/);
    assert.equal(await page.$$eval("#download-sections .download-value", (v) => v.length), 0, "no credentials");
    for (const [section, name] of [["l2tp", "L2TP/IPsec"], ["cisco", "Cisco AnyConnect"]]) {
      assert.equal(await h.text(page, `[data-section="${section}"] .download-no-server`),
        `No server offers ${name} to this user, so it has no address to connect to.`);
    }
    await panel.expectNoStrayText(page, "download dialog");
    await panel.screenshot(page, "download", { fullPage: false });
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");
  });

  // A sub-admin with a server is not warned, and its heading counts "1 user".
  h.addUser(panel, "served-one", { sub_admin_id: served.id });
  const page = await panel.open();
  await panel.signIn(page, served.username, served.password);
  assert.equal(await h.text(page, "#total-users-count"), "1");
  assert.equal(await h.text(page, "#total-users-noun"), "user");
  await openAddDialog(page);
  assert.equal(await page.$("#add-user-no-servers"), null);
  // The main server runs OpenVPN, L2TP and Cisco.
  assert.deepEqual(await page.$$eval("#add-user-form .add-protocol", (b) => b.map((x) => x.name)),
    ["enable_openvpn", "enable_l2tp", "enable_cisco"]);
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
