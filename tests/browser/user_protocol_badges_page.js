// A user's protocol badges say what works: a protocol the user has on that no server of theirs
// runs is shown muted, with the reason on hover, on the keyboard's focus and on a tap, in the row
// and in the phone's card alike, in colours that stay readable.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

pageTest("user_protocol_badges", async (panel) => {
  // The main server runs OpenVPN and L2TP only; the user has all five on, as the API lets one.
  h.setUpOnMain(panel, ["l2tp"]);
  h.addUser(panel, "api-made", { enable_openvpn: 1, enable_l2tp: 1, enable_cisco: 1, enable_wg1: 1,
    enable_singbox: 1 });

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    const badges = await page.$$eval(`${h.entry(view, "api-made")} .badge:not(.user-status .badge)`,
      (items) => items.filter((b) => !b.closest(".user-status")).map((b) => ({
        label: b.textContent.trim(), title: b.title, muted: b.classList.contains("protocol-off"),
        color: getComputedStyle(b).color })));
    const reason = (label) => `No server of this user runs ${label} now.`;
    assert.deepEqual(badges.map((b) => [b.label, b.muted, b.title]), [
      ["OpenVPN", false, ""], ["L2TP", false, ""], ["Cisco", true, reason("Cisco")],
      ["WireGuard", true, reason("WireGuard")], ["sing-box", true, reason("sing-box")]]);
    assert.notEqual(badges[2].color, badges[0].color, "a muted badge looks apart");
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page);
    // Its reason is read where a keyboard's focus (a desktop) or a finger (a phone) lands on it,
    // as the badge's description.
    const muted = `${h.entry(view, "api-made")} .protocol-off`;
    if (view.name === "desktop") {
      let presses = 0;
      while (!(await page.$eval(muted, (e) => e === document.activeElement))) {
        assert.ok(presses < 200, "the muted badge is reached by Tab");
        await page.keyboard.press("Tab");
        presses += 1;
      }
    } else {
      await page.tap(muted);
    }
    const tip = await page.waitForSelector(".tooltip.show", { visible: true });
    assert.equal(await tip.evaluate((e) => e.textContent.trim()), reason("Cisco"));
    assert.equal(await page.$eval(muted, (e) => document.getElementById(e.getAttribute("aria-describedby"))
      .textContent.trim()), reason("Cisco"), "the reason is the badge's description");
    await panel.screenshot(page, "reason", { fullPage: false });
  });
});
