// The page checks themselves: each catches what a person would see wrong, in both views (on a
// phone, too-wide content zooms the page out instead of scrolling it), and the database helpers
// reach the running panel's rows.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

pageTest("harness", async (panel) => {
  const reseller = panel.createSubAdmin({ username: "shop-owner", panel_path: "shop1" });
  assert.deepEqual(
    panel.sql("SELECT username, panel_path, is_active FROM sub_admin WHERE id = ?", [reseller.id]).rows,
    [["shop-owner", "shop1", 1]]);

  for (const view of panel.views) {
    const page = await panel.open(view);
    await panel.goto(page, "/login");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "form button[type=submit]", { whole: true });

    const missing = page.waitForResponse((r) => r.url().endsWith("/static/no-such-file.js"));
    await page.evaluate(() => {
      const main = document.querySelector("main");
      main.insertAdjacentHTML("beforeend",
        '<div id="wide" style="width:1500px;height:5px"></div>' +
        '<div id="low" style="margin-top:3000px;width:5px;height:5px"></div>');
      console.error("broken script");
      fetch("/static/no-such-file.js");
    });
    await assert.rejects(panel.expectNoOverflow(page), /wider than the window: .*div#wide/);
    await assert.rejects(panel.expectInViewport(page, "#wide"), /cut off sideways/);
    await assert.rejects(panel.expectInViewport(page, "#low"), /starts off the screen/);
    await assert.rejects(panel.expectInViewport(page, "#nothing"), /failed to find element/i);
    await missing;
    assert.throws(() => panel.expectNoErrors(page), (error) => {
      assert.match(error.message, /console: broken script/);
      assert.match(error.message, /404 GET http:\S+\/static\/no-such-file\.js/);
      return true;
    });
    panel.allowStatus(page, 404, "/static/no-such-file.js");
    assert.throws(() => panel.expectNoErrors(page), /broken script/);
    await page.browserContext().close();
  }
});
