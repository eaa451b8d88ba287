// Every kind of expiry a user can have, said in the same words wherever it is shown: the list's
// Expiry cell (desktop table and phone card, as first rendered, after a live update of the row
// and after the list is loaded again in place), the edit dialog and the user's subscription
// page. A flexible user waiting for its first connection has a number of days, not "Unlimited".
// An expired user switched on is told as on but expired, with what lifts it.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

// name -> [columns, what every place says]
const KINDS = {
  dated: [{ expiry_date: "2031-01-01 23:59:59.000000" }, "2031-01-01"],
  expired: [{ expiry_date: "2020-03-04 23:59:59.000000" }, "2020-03-04"],
  forever: [{}, "Unlimited"],
  waiting: [{ activation_type: "flexible_days", pending_activation_days: 30 }, "30 days from the first connection"],
  waiting_one: [{ activation_type: "flexible_days", pending_activation_days: 1 }, "1 day from the first connection"],
  running: [{ activation_type: "flexible_days", pending_activation_days: 30,
    first_connection_at: "2030-12-02 10:00:00.000000", expiry_date: "2031-01-01 10:00:00.000000" }, "2031-01-01"],
  // Days that never start (none stored): nothing ends it.
  no_days: [{ activation_type: "flexible_days", pending_activation_days: null }, "Unlimited"],
};

const cell = (page, view, name) => h.text(page, `${h.entry(view, name)} .user-expiry`);

async function cells(page, view) {
  const out = {};
  for (const name of Object.keys(KINDS)) out[name] = await cell(page, view, name);
  return out;
}

const expected = () => Object.fromEntries(Object.entries(KINDS).map(([name, [, said]]) => [name, said]));

pageTest("user_expiry", async (panel) => {
  const paths = {};
  for (const [name, [columns]] of Object.entries(KINDS)) {
    h.addUser(panel, name, { enable_openvpn: 1, token_salt: `salt-${name}`, ...columns });
    paths[name] = `/sub/${h.subscriptionToken(panel, name, `salt-${name}`)}/${name}`;
  }

  await panel.eachView(async (page, view) => {
    // Each view meets the expired account as the tick has not reached it yet: on, no reason.
    panel.sql(`UPDATE "user" SET disable_reason = NULL, disabled_until = NULL WHERE username = 'expired'`);
    await panel.signInAsAdmin(page);
    await h.listSettled(page);
    assert.deepEqual(await cells(page, view), expected(), "the list as first rendered");
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page, "list");

    // The edit dialog states the same expiry.
    for (const [name, [, said]] of Object.entries(KINDS)) {
      await h.openEdit(page, view, name);
      assert.match(await h.text(page, "#edit-user-summary"), new RegExp(` · Expiry: ${said}$`), name);
      if (name === "waiting") await panel.screenshot(page, "edit-waiting", { fullPage: false });
      await page.click("#edit-user-modal .modal-footer [data-bs-dismiss=modal]");
      await h.hiddenModal(page, "edit-user-modal");
    }

    // A row brought up to date from the user's record (the switch's reply) keeps its words.
    for (const name of ["waiting", "running", "forever"]) {
      const toggle = `${h.entry(view, name)} .user-toggle`;
      await h.clearNotices(page);
      await page.click(toggle);
      assert.deepEqual(await h.lastNotice(page), { kind: "success", message: `${name} is disabled.` });
      await h.listSettled(page);
      assert.equal(await cell(page, view, name), KINDS[name][1], `${name} after its switch`);
      await h.clearNotices(page);
      await page.click(toggle);
      assert.deepEqual(await h.lastNotice(page), { kind: "success", message: `${name} is enabled.` });
      await h.listSettled(page);
    }

    // An expired account that is still on says so in its switch's words and colour, its tip saying
    // what lifts it; switched off it reads "Disabled" as any other, and switched on again it stays
    // off (the enable lifts only the switch's own hold), the notice saying what lifts it.
    const lapsed = h.entry(view, "expired");
    const held = () => page.$eval(`${lapsed} .user-toggle`, (t) => ({ on: t.checked,
      held: t.classList.contains("user-toggle-held"), words: t.closest("label").querySelector("span").textContent,
      tip: t.closest("label").title }));
    const heldSwitch = { on: true, held: true, words: "Enabled, expired",
      tip: "Enabled, but its time has run out: renew the user so that it can connect." };
    assert.deepEqual(await held(), heldSwitch, "the expired user's switch as first rendered");
    await h.clearNotices(page);
    await page.click(`${lapsed} .user-toggle`);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: "expired is disabled." });
    await h.listSettled(page);
    assert.deepEqual(await held(), { on: false, held: false, words: "Disabled", tip: "Disabled" });
    await h.clearNotices(page);
    await page.click(`${lapsed} .user-toggle`);
    assert.deepEqual(await h.lastNotice(page), { kind: "warning",
      message: "expired: Enabled, but its time has run out: it cannot connect until it is renewed." });
    await h.listSettled(page);
    assert.equal(await h.text(page, `${lapsed} .user-status`), "Expired");
    assert.deepEqual(await held(), { on: false, held: false, words: "Disabled", tip: "Disabled" },
      "the expired user's switch after it was switched on");
    assert.equal(h.userRow(panel, "expired", ["disable_reason"]).disable_reason, "EXPIRED");
    await page.$eval(lapsed, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.screenshot(page, "expired-switched-on", { fullPage: false });

    // Loaded again in place (a sort by expiry), every cell says the same.
    await h.sortList(page, view, "expiryDate");
    assert.deepEqual(await cells(page, view), expected(), "the list loaded again");

    // The user's own page.
    for (const [name, [, said]] of Object.entries(KINDS)) {
      await panel.goto(page, paths[name]);
      await page.waitForSelector("body[data-loaded]");
      assert.equal(await h.text(page, '[data-sp="expiry"]'), said, `${name} on its subscription page`);
      if (name === "waiting") {
        await panel.expectNoStrayText(page, "subscription page");
        await panel.screenshot(page, "subpage-waiting");
      }
    }
  });
});
