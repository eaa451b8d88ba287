// A sub-admin's dedicated login under /r/<panel_path>: the typed path is normalised, a refusal
// is shown on the same page, and the right credentials land on the sub-admin's own page there.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.replace(/\s+/g, " ").trim());
}

pageTest("sub_admin_login", async (panel) => {
  const seller = panel.createSubAdmin({ username: "shop1seller", password: "shop pass",
    panel_path: "shop-1" });
  const other = panel.createSubAdmin({ username: "otherseller", password: "other pass",
    panel_path: "other-shop" });

  await panel.eachView(async (page, view) => {
    // A visitor of the typed path is sent to the login page of the stored one.
    const login = await panel.goto(page, "/r/Shop-1");
    assert.equal(login.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/r/shop-1/login");
    assert.equal(await text(page, "h1"), "Sign in to your panel");
    assert.equal(await text(page, "#dedicated-panel"), "Reseller panel /r/shop-1");
    assert.equal(await page.$eval("form", (f) => new URL(f.action).pathname), "/r/shop-1/login");

    // Another sub-admin's own credentials are refused here.
    const refused = await panel.submitLogin(page, other.username, other.password);
    assert.equal(refused.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/r/shop-1/login");
    assert.equal(await text(page, ".alert-danger"), "Invalid credentials provided.");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, ".alert-danger", { whole: true });
    await panel.expectInViewport(page, "form button[type=submit]", { whole: true });
    await panel.screenshot(page, "refused");

    const landed = await panel.submitLogin(page, seller.username, seller.password);
    assert.equal(landed.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/r/shop-1");
    assert.equal(await page.$("#password"), null, "the login form is gone");
    assert.equal(await page.$eval("a.navbar-brand", (a) => new URL(a.href).pathname), "/r/shop-1");
    if (view.name === "phone") {
      await page.click(".navbar-toggler");
      await page.waitForSelector("#panel-menu.show", { visible: true });
      await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing"));
    }
    await panel.expectInViewport(page, "#signed-in-as", { whole: true });
    assert.equal(await text(page, "#signed-in-as"), seller.username);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "signed-in");

    // Its login page now sends it home.
    await panel.goto(page, "/r/shop-1/login");
    assert.equal(new URL(page.url()).pathname, "/r/shop-1");
  });
});
