// A user allowed on a node that is offline: the download dialog names the node and says that its
// servers are missing and its files may not work until it is back, and the user's subscription
// page says the same in both of its languages, beside the servers that still serve.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;

pageTest("offline_node", async (panel) => {
  h.plantOpenVpnMain(panel);
  const node = h.addNode(panel, "Frankfurt edge", "offline");
  h.addUser(panel, "alice", { enable_openvpn: 1, token_salt: "salt-a", allowed_nodes: String(node) });
  h.addUser(panel, "bob", { enable_openvpn: 1, token_salt: "salt-b" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-a")}/alice`;

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    for (const [name, told] of [["alice", ["Frankfurt edge is offline: its servers are missing below, " +
      "and its files may not work until it is back."]], ["bob", []]]) {
      await h.rowMenu(page, view, name, "Download options");
      await h.shownModal(page, "download-modal");
      await page.waitForSelector(`#download-modal[data-loaded="${name}"]`);
      const notices = await page.$$eval("#download-sections .download-node-offline",
        (items) => items.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
      assert.deepEqual(notices, told, name);
      // The main server still serves the user.
      await page.waitForSelector('#download-sections [data-section="openvpn"] .download-port');
      if (name === "alice") await panel.screenshot(page, "dialog", { fullPage: false });
      await page.click("#download-modal .btn-close");
      await h.hiddenModal(page, "download-modal");
    }

    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    for (const [lang, text] of [["en", "Frankfurt edge is offline: its servers are missing above, and its files may not work until it is back."],
      ["fa", "Frankfurt edge در دسترس نیست: سرورهایش در بالا نیامده‌اند و فایل‌هایش تا بازگشت آن ممکن است کار نکنند."]]) {
      await page.click(`[data-lang-choice="${lang}"]`);
      await page.waitForSelector(`html[lang="${lang}"]`);
      const told = await page.$$eval("#sp-nodes-offline .sp-node-offline",
        (items) => items.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
      assert.deepEqual(told, [text], lang);
      await panel.expectNoStrayText(page, `subscription page ${lang}`);
      await panel.screenshot(page, `subpage-${lang}`);
    }
  });
});
