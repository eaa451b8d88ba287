// A user allowed on two nodes that are offline, with two protocols that no server offers: the
// download dialog shows the one profile that works first, whole on a phone's screen, and folds
// the rest under "Unavailable (4)", where each node is named with its servers missing and its
// files that may not work until it is back, and each protocol says why it has nothing; the
// user's subscription page names the nodes in both of its languages, beside the servers that
// still serve.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;

pageTest("offline_node", async (panel) => {
  h.plantOpenVpnMain(panel);
  const nodes = [h.addNode(panel, "Frankfurt edge", "offline"), h.addNode(panel, "Helsinki edge", "offline")];
  h.addUser(panel, "alice", { enable_openvpn: 1, enable_cisco: 1, cisco_password: "pw", enable_wg1: 1,
    token_salt: "salt-a", allowed_nodes: nodes.join(",") });
  h.addUser(panel, "bob", { enable_openvpn: 1, token_salt: "salt-b" });
  const subpage = `/sub/${h.subscriptionToken(panel, "alice", "salt-a")}/alice`;
  const away = (name) => `${name} is offline: its servers are missing above, and its files may not work until it is back.`;
  const why = (name) => `No server offers ${name} to this user, so it has no address to connect to.`;
  const fold = "#download-sections details.download-unavailable";
  const shownText = (page, selector) => page.$$eval(selector, (items) => items
    .filter((e) => e.checkVisibility()).map((e) => e.textContent.replace(/\s+/g, " ").trim()));

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await h.listReady(page);

    await h.rowMenu(page, view, "alice", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector('#download-modal[data-loaded="alice"]');
    // What works first: the subscription address and the main server's profile, whole on the
    // screen; the rest folded after them, counted and named.
    assert.deepEqual(await page.$$eval("#download-sections > *", (all) => all.map((e) => e.dataset.section || e.className)),
      ["subscription", "openvpn", "card shadow-sm mb-3 download-unavailable"]);
    await panel.expectInViewport(page, '#download-sections [data-section="openvpn"] .download-port', { whole: true });
    console.log(`the working profile at y=${await page.$eval('#download-sections [data-section="openvpn"] .download-port',
      (e) => Math.round(e.getBoundingClientRect().top))} on the ${view.name} screen`);
    assert.equal(await page.$eval(fold, (d) => d.open), false);
    assert.deepEqual(await page.$$eval(`${fold} > summary > span`, (spans) => spans.map((e) => e.textContent)),
      ["Unavailable (4)", "Frankfurt edge, Helsinki edge, WireGuard Default, Cisco AnyConnect"]);
    assert.deepEqual(await shownText(page, "#download-sections .download-node-offline, #download-sections .download-no-server"), []);
    await panel.screenshot(page, "dialog", { fullPage: false });
    await page.click(`${fold} > summary`);
    await page.waitForSelector(`${fold}[open] .download-node-offline`, { visible: true });
    assert.deepEqual(await shownText(page, `${fold} .download-node-offline`), [away("Frankfurt edge"), away("Helsinki edge")]);
    assert.deepEqual(await shownText(page, `${fold} .download-no-server`), [why("WireGuard Default"), why("Cisco AnyConnect")]);
    await panel.expectNoStrayText(page, "download dialog");
    await panel.screenshot(page, "dialog-unavailable", { fullPage: false });
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    // Everything of bob's works: nothing is folded.
    await h.rowMenu(page, view, "bob", "Download options");
    await h.shownModal(page, "download-modal");
    await page.waitForSelector('#download-modal[data-loaded="bob"]');
    await page.waitForSelector('#download-sections [data-section="openvpn"] .download-port');
    assert.equal(await page.$(fold), null);
    await page.click("#download-modal .btn-close");
    await h.hiddenModal(page, "download-modal");

    await panel.goto(page, subpage);
    await page.waitForSelector("body[data-loaded]");
    for (const [lang, text] of [["en", (name) => `${name} is offline: its servers are missing above, and its files may not work until it is back.`],
      ["fa", (name) => `${name} در دسترس نیست: سرورهایش در بالا نیامده‌اند و فایل‌هایش تا بازگشت آن ممکن است کار نکنند.`]]) {
      await page.click(`[data-lang-choice="${lang}"]`);
      await page.waitForSelector(`html[lang="${lang}"]`);
      const told = await page.$$eval("#sp-nodes-offline .sp-node-offline",
        (items) => items.map((e) => e.textContent.replace(/\s+/g, " ").trim()));
      assert.deepEqual(told, [text("Frankfurt edge"), text("Helsinki edge")], lang);
      await panel.expectNoStrayText(page, `subscription page ${lang}`);
      await panel.screenshot(page, `subpage-${lang}`);
    }
  });
});
