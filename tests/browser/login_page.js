// The login page: a wrong password is refused on the page, the right one lands on the panel,
// for the main admin and for a sub-admin.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.trim());
}

pageTest("login", async (panel) => {
  const reseller = panel.createSubAdmin({ username: "reseller1", password: "reseller pass" });

  await panel.eachView(async (page, view) => {
    const refused = await panel.signIn(page, panel.admin.username, "not the password");
    assert.equal(refused.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/login");
    assert.equal(await text(page, ".alert-danger"), "Invalid credentials provided.");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, ".alert-danger", { whole: true });
    await panel.expectInViewport(page, "form button[type=submit]", { whole: true });
    await panel.screenshot(page);

    const landed = await panel.signInAsAdmin(page);
    assert.equal(landed.status(), 200);
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await page.$("#password"), null, "the login form is gone");
    assert.equal(await text(page, "#signed-in-as"), panel.admin.username);
    if (view.name === "phone") {
      // The menu folds away on a phone and opens from the toggler.
      assert.equal(await page.$eval("#panel-menu", (e) => e.offsetHeight), 0);
      await page.click(".navbar-toggler");
      await page.waitForSelector("#panel-menu.show", { visible: true });
      await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing"));
      await panel.expectInViewport(page, "#signed-in-as", { whole: true });
    }
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "signed-in");
  });

  await panel.eachView(async (page) => {
    await panel.signIn(page, reseller.username, reseller.password);
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await page.$("#password"), null, "the login form is gone");
    assert.equal(await text(page, "#signed-in-as"), reseller.username);
  });
});
