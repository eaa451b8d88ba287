// The not-found page: answered 404 on the panel's layout, with the way back.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

pageTest("not_found", async (panel) => {
  await panel.eachView(async (page) => {
    panel.allowStatus(page, 404, "/no/such/page");
    const reply = await panel.goto(page, "/no/such/page");
    assert.equal(reply.status(), 404);
    assert.equal(await page.$eval("h1", (e) => e.textContent.trim()), "404");
    assert.equal(await page.$eval(".navbar-brand", (e) => e.textContent.trim()), "TarvOPanel");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "main .btn", { whole: true });
    await panel.screenshot(page);

    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("main .btn")]);
    assert.equal(new URL(page.url()).pathname, "/login");
  });
});
