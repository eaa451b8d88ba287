// What the page tests of the user's subscription page share: the main admin's contact in the
// settings, whether an element shows, and a page opened until its data has loaded.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");

// The main admin's contact that the page names for whom to ask.
function setAdminContact(panel, contact) {
  const file = panel.sys("/root/settings.json");
  const settings = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : {};
  fs.writeFileSync(file, JSON.stringify({ ...settings, admin_telegram_id: contact }));
}

const shown = (page, selector) => page.$eval(selector, (e) => Boolean(e.getClientRects().length) &&
  !e.closest(".d-none"));

// The page at `path`, once it says its data loaded, with no stray text and nothing overflowing.
async function opened(panel, page, path, label) {
  const reply = await panel.goto(page, path);
  assert.equal(reply.status(), 200);
  await page.waitForSelector("body[data-loaded]");
  assert.equal(await page.$eval("body", (b) => b.dataset.loaded), "true");
  await panel.expectNoStrayText(page, label);
  await panel.expectNoOverflow(page);
}

module.exports = { setAdminContact, shown, opened };
