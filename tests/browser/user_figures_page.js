// What the user list says of traffic, on a desktop and on a phone: the amount used and the limit
// in one format and in the unit the limit is set in (a reset of a limited user keeps it), the
// traffic of a user with no limit in its own unit; a disabled user's switch worded as it stands;
// a reseller's allowance in the gigabytes of its quota; the user's own page in its limit's unit.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1024 ** 3;
const MB = 1024 ** 2;

pageTest("user_figures", async (panel) => {
  const seller = panel.createSubAdmin({ username: "figures-seller", total_usage_quota_gb: 20,
    total_data_used_bytes: 512 * MB });
  await panel.eachView(async (page, view) => {
    const v = view.name;
    const name = (n) => `${n}-${v}`;
    const users = {
      over: [{ data_limit: 5, download_bytes: 5 * GB, upload_bytes: GB }, "6 GB", "5 GB"],
      mebibytes: [{ data_limit: 2048, data_limit_unit: "MB", download_bytes: 1.5 * GB }, "1536 MB", "2048 MB"],
      little: [{ data_limit: 10, download_bytes: 3 * MB }, "< 0.01 GB", "10 GB"],
      free: [{ download_bytes: 1.5 * GB }, "1.5 GB", "Unlimited"],
      off: [{ data_limit: 1.25, disable_reason: "GENERAL_DISABLE", disabled_until: "2099-01-01 00:00:00.000000" },
        "0 GB", "1.25 GB"],
    };
    for (const [key, [columns]] of Object.entries(users)) {
      h.addUser(panel, name(key), { token_salt: `salt-${key}`, ...columns });
    }
    await panel.signInAsAdmin(page);
    await h.figuresLoaded(page);
    for (const [key, [, used, limit]] of Object.entries(users)) {
      const at = h.entry(view, name(key));
      assert.equal(await h.text(page, `${at} .user-traffic-used`), used, key);
      assert.equal(await h.text(page, `${at} .user-traffic-limit`), limit, key);
    }

    // The disabled user's switch is off and says so beside its badge.
    const off = h.entry(view, name("off"));
    assert.equal(await h.text(page, `${off} .user-status`), "Disabled");
    assert.deepEqual(await page.$eval(`${off} .user-toggle`, (t) => ({ on: t.checked,
      words: [...t.closest("label").querySelectorAll("span")].map((s) => s.textContent) })),
    { on: false, words: ["Disabled", "Disabled"] });
    await page.$eval(off, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page, "list", { fullPage: false });

    // A reset of a user limited in mebibytes: its row keeps the unit.
    const mebibytes = h.entry(view, name("mebibytes"));
    await h.clearNotices(page);
    await h.rowMenu(page, view, name("mebibytes"), "Reset traffic");
    assert.equal(await h.confirmAction(panel, page), `Reset the traffic of ${name("mebibytes")}?`);
    assert.equal((await h.lastNotice(page)).kind, "success");
    assert.equal(await h.text(page, `${mebibytes} .user-traffic-used`), "0 MB");
    assert.equal(await h.text(page, `${mebibytes} .user-traffic-limit`), "2048 MB");

    // The user's own page: both figures in the limit's unit.
    await panel.goto(page, `/sub/${h.subscriptionToken(panel, name("over"), "salt-over")}/${name("over")}`);
    await page.waitForFunction(() => (document.querySelector('[data-sp="usage"]') || {}).textContent);
    assert.equal(await h.text(page, '[data-sp="usage"]'), "6.00 GB of 5.00 GB");
    await panel.screenshot(page, "subpage", { fullPage: false });
  });

  // The reseller's allowance: its traffic in the gigabytes its quota is set in.
  await panel.eachView(async (page) => {
    await panel.signIn(page, seller.username, seller.password);
    await page.waitForSelector("#allowance-traffic");
    assert.equal(await h.text(page, "#allowance-traffic"), "0.5 GB / 20 GB");
    await panel.screenshot(page, "allowance", { fullPage: false });
  });
});
