// The add-user dialog's refusal holds only for what was sent: after a refused name the red error
// goes as soon as the next name is typed, as the warning of an empty name does.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];
const resultShown = (page) => page.$eval("#add-user-result", (e) => !e.classList.contains("d-none"));

pageTest("user_add_refusal", async (panel) => {
  h.addUser(panel, "taken", { enable_openvpn: 1 });

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    panel.allowStatus(page, 400, "/add_user");
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    await page.click("#add-user-button");
    await h.shownModal(page, "add-user-modal");
    await h.pickersRead(page);
    // Sent empty: the warning, gone with the first letter.
    await page.click("#add-user-submit");
    await page.waitForSelector("#add-user-result.alert-warning:not(.d-none)");
    await page.type("#add-username", "t");
    assert.equal(await resultShown(page), false, "the warning goes with the first letter");
    await h.fill(page, "#add-username", "taken");
    await page.click("#add-user-submit");
    await page.waitForSelector("#add-user-result.alert-danger:not(.d-none)");
    assert.equal(await h.text(page, "#add-user-result"), "Username exists.");
    await panel.screenshot(page, "refused", { fullPage: false });
    await page.type("#add-username", "-2");
    assert.equal(await resultShown(page), false, "the refusal goes once the name changes");
    await panel.screenshot(page, "typing", { fullPage: false });
  });
});
