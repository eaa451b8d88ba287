// The main server goes by one name on a screen: where its own OpenVPN port has a display name,
// that name heads the server in the download dialog and on the user's subscription page, and the
// port's button does not repeat it (nor does the stored server name appear beside it).
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;
const clean = (text) => text.replace(/\s+/g, " ").trim();

pageTest("main_server_name", async (panel) => {
  h.plantOpenVpnMain(panel);
  const settingsFile = panel.sys("/root/settings.json");
  const settings = fs.existsSync(settingsFile) ? JSON.parse(fs.readFileSync(settingsFile, "utf8")) : {};
  fs.writeFileSync(settingsFile, JSON.stringify({ ...settings, mother_ovpn_name: "main server",
    main_openvpn_display_name: "Tehran Main" }));
  h.addUser(panel, "alice", { enable_openvpn: 1, token_salt: "salt-a" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-a")}/alice`;

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    await h.rowMenu(page, view, "alice", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector("#download-modal[data-loaded]");
    const section = clean(await h.text(page, '#download-sections [data-section="openvpn"] .card-body'));
    assert.equal(section.match(/Tehran Main/g).length, 1, section);
    assert.ok(!/main server/i.test(section), section);
    assert.equal(clean(await h.text(page, '#download-sections [data-section="openvpn"] .download-port')),
      "1194/UDP");
    await panel.screenshot(page, "dialog", { fullPage: false });
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    const card = clean(await page.$eval("#sp-protocols .sp-protocol", (c) => c.innerText));
    assert.equal(card.match(/Tehran Main/g).length, 1, card);
    assert.ok(!/main server/i.test(card), card);
    assert.match(card, /1194\/udp/);
    await panel.expectNoStrayText(page, "subscription page");
    await panel.screenshot(page, "subpage");
  });
});
