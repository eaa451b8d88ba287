// A sub-admin's own card on its user list: the support contact read back, saved trimmed and
// stored on its row; the calendar saved as it is chosen, the page read again with it chosen.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");

// On a phone the sub-admin's own cards are folded under one button.
async function openOwnCards(page) {
  await page.click("#my-account-toggle");
  await page.waitForSelector("#my-account.show #my-preferences-card", { visible: true });
}

pageTest("sub_admin_preferences", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller1", password: "seller pass" });
  panel.sql("UPDATE sub_admin SET telegram_id = '@before' WHERE id = ?", [seller.id]);
  const row = () => panel.sql("SELECT telegram_id, calendar_system FROM sub_admin WHERE id = ?", [seller.id]).rows[0];

  await panel.eachView(async (page, view) => {
    const phone = view.name === "phone";
    await panel.signIn(page, seller.username, seller.password);
    if (phone) await openOwnCards(page);
    await page.waitForSelector("#my-preferences-card[data-ready]");
    assert.equal(await page.$eval("#my-contact", (e) => e.value), phone ? "@after_desktop" : "@before");
    assert.equal(await page.$eval("#my-calendar", (e) => e.value), phone ? "jalali" : "gregorian");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "card");

    const before = await page.$eval("#my-contact-form", (f) => Number(f.dataset.replied || 0));
    await page.$eval("#my-contact", (e) => { e.value = ""; });
    await page.type("#my-contact", phone ? "  @after_phone " : " @after_desktop ");
    await page.click("#my-contact-form button[type=submit]");
    await page.waitForFunction((n) => Number(document.getElementById("my-contact-form").dataset.replied) > n, {}, before);
    assert.equal(await page.$eval("#my-contact-form .alert", (a) => a.textContent), "Your contact info updated successfully.");
    assert.equal(row()[0], phone ? "@after_phone" : "@after_desktop");

    const reloaded = page.waitForNavigation({ waitUntil: "load" });
    await page.select("#my-calendar", phone ? "gregorian" : "jalali");
    await reloaded;
    assert.equal(row()[1], phone ? "gregorian" : "jalali");
    if (phone) await openOwnCards(page);
    await page.waitForSelector("#my-preferences-card[data-ready]");
    assert.equal(await page.$eval("#my-calendar", (e) => e.value), phone ? "gregorian" : "jalali");
  });
});
