// The users page by keyboard alone: the skip link comes first and leads past the navigation, a
// user is added, its download and edit dialogs are opened and closed from its row, and the admin
// signs out. After every step the focus is on a control a person sees (never lost to the page's
// body), with a ring that shows it: on the new user's entry after the creation, and on the
// control that opened a dialog once it is closed.
"use strict";
const assert = require("node:assert/strict");
const { pageTest, VIEWS } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;

// What has the focus: a short name of it, whether it is the body, whether it is shown, and
// whether a ring marks it (an outline or Bootstrap's shadow).
function focused(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const style = e ? getComputedStyle(e) : null;
    const box = e ? e.getBoundingClientRect() : { width: 0, height: 0 };
    return {
      name: e ? `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""}.${[...e.classList].join(".")} ` +
        `"${(e.textContent || "").trim().slice(0, 30)}"` : "nothing",
      body: !e || e === document.body || e === document.documentElement,
      shown: box.width > 1 && box.height > 1,
      ring: Boolean(style && ((style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0) ||
        (style.boxShadow && style.boxShadow !== "none"))),
    };
  });
}

async function expectFocus(page, step, { ring = true } = {}) {
  const now = await focused(page);
  assert.ok(!now.body, `${step}: the focus is lost to the page`);
  assert.ok(now.shown, `${step}: the focus is on ${now.name}, which is not shown`);
  if (ring) assert.ok(now.ring, `${step}: ${now.name} has the focus without a ring`);
  return now;
}

const inside = (page, selector) => page.evaluate((s) => {
  const holder = document.querySelector(s);
  return Boolean(holder && holder.contains(document.activeElement));
}, selector);

// Presses `key` (with Shift for a step back) until the focus is on what `selector` finds,
// checking every control it passes on the way; fails after `most` presses.
async function tabTo(page, selector, { back = false, most = 120 } = {}) {
  for (let presses = 0; ; presses += 1) {
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
    assert.ok(presses < most, `${selector} is not reached by ${back ? "Shift+" : ""}Tab`);
    if (back) await page.keyboard.down("Shift");
    await page.keyboard.press("Tab");
    if (back) await page.keyboard.up("Shift");
    await expectFocus(page, `Tab towards ${selector}`);
  }
}

pageTest("keyboard_road", async (panel) => {
  makeOpenVpnServer(panel);
  h.addUser(panel, "already-there", { enable_openvpn: 1 });
  const page = await panel.open(VIEWS[0]);
  for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
  await panel.signInAsAdmin(page);
  await h.listReady(page);

  // The first Tab shows the skip link; it leads into the page's content, whose first controls are
  // the list's own (its bulk actions, "+ Add user").
  await page.keyboard.press("Tab");
  const skip = await expectFocus(page, "first Tab");
  assert.match(skip.name, /skip-link "Skip to content"/);
  await panel.expectInViewport(page, ".skip-link", { whole: true });
  await panel.screenshot(page, "skip-link", { fullPage: false });
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "main-content");
  await page.keyboard.press("Tab");
  await expectFocus(page, "Tab after the skip link");
  assert.ok(await inside(page, "#main-content"), "past the navigation");
  await tabTo(page, "#add-user-button", { most: 3 });

  // A user added: the focus stays in the dialog while it answers, and goes to the new row when
  // the dialog is closed.
  await page.keyboard.press("Enter");
  await h.shownModal(page, "add-user-modal");
  await h.pickersRead(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), "add-username");
  await page.keyboard.type("kb-user");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#add-user-result:not(.d-none)", { timeout: panel.limit(120000) });
  await page.waitForSelector("#add-user-submit:not([disabled])");
  assert.equal(await h.text(page, "#add-user-result"), "1 user(s) created.");
  await expectFocus(page, "after the creation");
  assert.ok(await inside(page, "#add-user-modal"), "the focus stays in the dialog");
  await page.keyboard.press("Escape");
  await h.hiddenModal(page, "add-user-modal");
  const row = h.entry(VIEWS[0], "kb-user");
  await page.waitForFunction((s) => document.querySelector(s) &&
    document.querySelector(s).contains(document.activeElement), {}, row);
  const first = await expectFocus(page, "the dialog closed after the creation");
  assert.match(first.name, /user-live/, "the new row's first control, its connections");
  await panel.screenshot(page, "new-row", { fullPage: false });

  // Its download dialog, from the row's menu, and back to the menu's button.
  await tabTo(page, `${row} .user-actions .dropdown-toggle`);
  await page.keyboard.press("Enter");
  await page.waitForSelector(`${row} .dropdown-menu.show`, { visible: true });
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.activeElement.classList.contains("user-download"));
  await page.keyboard.press("Enter");
  await h.shownModal(page, "download-modal");
  await page.waitForSelector("#download-modal[data-loaded]");
  assert.ok(await inside(page, "#download-modal"), "the focus is in the download dialog");
  await page.keyboard.press("Escape");
  await h.hiddenModal(page, "download-modal");
  await page.waitForFunction((s) => document.activeElement.matches(s), {},
    `${row} .user-actions .dropdown-toggle`);
  await expectFocus(page, "the download dialog closed");

  // Its edit dialog, and back to Edit.
  await tabTo(page, `${row} .user-edit`, { back: true, most: 3 });
  await page.keyboard.press("Enter");
  await h.shownModal(page, "edit-user-modal");
  await page.waitForSelector('#edit-user-modal[data-ready="kb-user"]');
  await page.keyboard.press("Escape");
  await h.hiddenModal(page, "edit-user-modal");
  await page.waitForFunction((s) => document.activeElement.matches(s), {}, `${row} .user-edit`);
  await expectFocus(page, "the edit dialog closed");

  // Back through the page to Sign out, and out.
  await tabTo(page, "#sign-out", { back: true });
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.keyboard.press("Enter")]);
  assert.match(page.url(), /\/login/);
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
