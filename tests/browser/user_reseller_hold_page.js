// Why a user of a held reseller is off, in the Status cell of the user list (desktop table and
// phone card, as first rendered and after the list is loaded again in place): each hold of the
// reseller in its own words, the user's own expiry before them, and a user switched off by hand
// still "Disabled", its switch taking it on and off again. The reseller's own panel says the same
// of a user beyond its user limit.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const FAR = "2099-01-01 00:00:00.000000";

// name -> [disable reason, what its Status cell says]; all stored off until far ahead.
const HELD = {
  no_credit: ["SUB_ADMIN_NO_BALANCE", "Reseller out of credit"],
  used_up: ["SUB_ADMIN_QUOTA", "Reseller quota used up"],
  seller_lapsed: ["SUB_ADMIN_EXPIRED", "Reseller expired"],
  seller_off: ["SUB_ADMIN_DISABLED", "Reseller switched off"],
  by_hand: ["GENERAL_DISABLE", "Disabled"],
};

const status = (page, view, name) => h.text(page, `${h.entry(view, name)} .user-status`);

async function statuses(page, view, names) {
  const out = {};
  for (const name of names) out[name] = await status(page, view, name);
  return out;
}

pageTest("user_reseller_hold", async (panel) => {
  // Held off by its limits job: a wallet run dry.
  const held = panel.createSubAdmin({ username: "dry-seller", allocation_mode: "credit",
    price_per_gb: 1, wallet_balance: 0, is_active: 0, quota_exceeded: 1 });
  for (const [name, [reason]] of Object.entries(HELD)) {
    h.addUser(panel, name, { sub_admin_id: held.id, enable_openvpn: 1, disable_reason: reason,
      disabled_until: FAR });
  }
  // Held with its reseller, and its own time has run out since: that is said first.
  h.addUser(panel, "lapsed_too", { sub_admin_id: held.id, enable_openvpn: 1,
    disable_reason: "SUB_ADMIN_NO_BALANCE", disabled_until: FAR, expiry_date: "2020-03-04 23:59:59.000000" });
  const expected = { ...Object.fromEntries(Object.entries(HELD).map(([name, [, said]]) => [name, said])),
    lapsed_too: "Expired" };

  // A reseller serving, one user beyond its limit of one.
  const capped = panel.createSubAdmin({ username: "capped-seller", max_users_limit: 1 });
  h.addUser(panel, "within", { sub_admin_id: capped.id, enable_openvpn: 1 });
  h.addUser(panel, "beyond", { sub_admin_id: capped.id, enable_openvpn: 1,
    disable_reason: "SUB_ADMIN_LIMIT", disabled_until: FAR });

  await panel.eachView(async (page, view) => {
    panel.sql('UPDATE "user" SET disable_reason = ?, disabled_until = ? WHERE username = ?',
      ["GENERAL_DISABLE", FAR, "by_hand"]);
    await panel.signInAsAdmin(page);
    await panel.goto(page, `/?view_as_admin=${held.id}`);
    await h.listReady(page);
    assert.deepEqual(await statuses(page, view, Object.keys(expected)), expected, "as first rendered");
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page, "held");

    // Switched on by hand, the user is on; switched off again, "Disabled".
    const toggle = `${h.entry(view, "by_hand")} .user-toggle`;
    await h.clearNotices(page);
    await panel.press(page, toggle);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: "by_hand is enabled." });
    await h.listSettled(page);
    assert.equal(await status(page, view, "by_hand"), "Active");
    await h.clearNotices(page);
    await panel.press(page, toggle);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: "by_hand is disabled." });
    await h.listSettled(page);
    assert.equal(h.userRow(panel, "by_hand", ["disable_reason"]).disable_reason, "GENERAL_DISABLE");

    // Loaded again in place (a sort by name), every cell says the same.
    await h.sortList(page, view, "username");
    assert.deepEqual(await statuses(page, view, Object.keys(expected)), expected, "loaded again");
  });

  // The reseller's own panel.
  await panel.eachView(async (page, view) => {
    await panel.signIn(page, capped.username, capped.password);
    await h.listReady(page);
    assert.deepEqual(await statuses(page, view, ["within", "beyond"]),
      { within: "Active", beyond: "Over reseller's user limit" });
    await panel.expectNoStrayText(page, "reseller's list");
    await panel.screenshot(page, "reseller");
  });
});
