// The main server goes by one name on every page: the name its downloads carry (the panel's
// "main server" until the operator renames it) heads it in the download dialog and on the
// subscription page, and names it in the sub-admin cards and their add dialog, in a reseller's
// "Your servers", in the ports dialog and on the Nodes view's server.conf button.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const NAME = "main server";
const { PICKER_ROUTES } = h;

pageTest("main_server_one_name", async (panel) => {
  h.plantOpenVpnMain(panel);
  const seller = panel.createSubAdmin({ username: "seller1", allowed_servers: '["main_config_0"]' });
  h.addUser(panel, "alice", { enable_openvpn: 1, token_salt: "salt-a" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-a")}/alice`;

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    const phone = view.name === "phone";
    await panel.signInAsAdmin(page);
    await h.listReady(page);

    // The download dialog: the name the others follow.
    await h.rowMenu(page, view, "alice", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector('#download-modal[data-loaded="alice"]');
    assert.equal(await h.text(page, '#download-sections [data-section="openvpn"] .download-entry .fw-medium'), NAME);
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    // The ports dialog: the server's row and its choice among the servers of a new instance.
    await h.navClick(page, "#open-ports");
    await h.shownModal(page, "ports-modal");
    await page.waitForSelector("#ports-modal[data-loaded]");
    const rows = phone ? "#ports-server-cards" : "#ports-server-rows";
    assert.equal(await h.text(page, `${rows} .port-server[data-server="main"] .fw-medium`), NAME);
    assert.equal((await page.$$eval("#ports-add-servers label", (ls) => ls.map((l) => l.textContent.trim())))[0], NAME);
    await panel.screenshot(page, "ports", { fullPage: false });
    await page.click("#ports-modal .btn-close");
    await h.hiddenModal(page, "ports-modal");

    // The Nodes view's editor of the main server's OpenVPN file.
    await h.navClick(page, "#open-nodes");
    await page.waitForSelector("#main-conf-button", { visible: true });
    assert.equal(await h.text(page, "#main-conf-button"), `${NAME}'s server.conf`);
    await panel.screenshot(page, "nodes", { fullPage: false });

    // The sub-admin cards and the add dialog.
    await panel.goto(page, "/sub_admins_management");
    const card = `.sub-admin-card[data-sub-admin-id="${seller.id}"]`;
    assert.equal(await h.text(page, `${card} .sub-admin-servers`), NAME);
    await page.click("#open-add-sub-admin");
    await h.shownModal(page, "add-sub-admin-modal");
    assert.equal(await page.$eval('#add-sub-admin-modal input[name="allowed_servers"][value="main_config_0"]',
      (box) => box.closest("label").textContent.trim()), NAME);
    await panel.screenshot(page, "sub-admins", { fullPage: false });

    // The user's subscription page.
    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    const openvpn = await page.$eval("#sp-protocols .sp-protocol", (c) => c.innerText.replace(/\s+/g, " ").trim());
    assert.equal(openvpn, `OpenVPN ${NAME} 1194/udp`);
  });

  // A reseller's "Your servers".
  await panel.eachView(async (page) => {
    await panel.signIn(page, seller.username, seller.password);
    await page.waitForSelector("#allowed-servers");
    assert.deepEqual(await page.$$eval("#allowed-servers .allowed-server", (items) => items.map((i) => i.textContent.trim())), [NAME]);
  });
});
