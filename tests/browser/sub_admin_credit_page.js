// A pay-as-you-go reseller is shown what its plan counts, the traffic used against its wallet,
// and never a quota that does not apply: on the admin's card, on its own page, and on the edit
// page, whose quota field says it does not apply while the plan is pay as you go.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

const visible = (page, selector) => page.$eval(selector, (e) => e.getClientRects().length > 0);

pageTest("sub_admin_credit", async (panel) => {
  const wallet = panel.createSubAdmin({ username: "wallet-seller", password: "wallet pass",
    allocation_mode: "credit", wallet_balance: 50000, price_per_gb: 1000, total_usage_quota_gb: 20,
    total_data_used_bytes: 0 });
  const quota = panel.createSubAdmin({ username: "quota-seller", total_usage_quota_gb: 20,
    total_data_used_bytes: 5 * 1073741824 });
  const card = (id) => `.sub-admin-card[data-sub-admin-id="${id}"]`;

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    assert.equal(await h.text(page, `${card(wallet.id)} .sub-admin-traffic`), "0 B used");
    assert.equal(await page.$(`${card(wallet.id)} [aria-label="Traffic of the quota"]`), null, "no quota bar");
    assert.equal(await h.text(page, `${card(wallet.id)} .sub-admin-wallet`), "50,000 TOMAN");
    assert.equal(await h.text(page, `${card(quota.id)} .sub-admin-traffic`), "5 GB / 20 GB");
    await panel.expectNoStrayText(page, "cards");
    await panel.screenshot(page, "cards");

    // The edit page: the quota is kept but read-only, and says why, until the plan changes.
    const edit = await page.$eval(`${card(wallet.id)} .sub-admin-edit`, (a) => a.getAttribute("href"));
    await panel.goto(page, edit);
    await page.waitForSelector("#sa-quota");
    assert.deepEqual(await page.$eval("#sa-quota", (f) => [f.readOnly, f.value]), [true, "20"]);
    assert.equal(await visible(page, ".sa-quota-off"), true);
    assert.equal(await h.text(page, ".sa-quota-off"),
      "Does not apply to pay as you go: the traffic is paid from the wallet.");
    await panel.expectNoStrayText(page, "edit");
    await panel.screenshot(page, "edit");
    await page.select("#sa-allocation", "standard");
    assert.equal(await page.$eval("#sa-quota", (f) => f.readOnly), false);
    assert.equal(await visible(page, ".sa-quota-off"), false);
    assert.equal(await visible(page, ".sa-quota-rule"), true);
  });

  // The reseller's own page.
  const page = await panel.open();
  for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
  await panel.signIn(page, wallet.username, wallet.password);
  // As the page first shows it and after the live figures came.
  assert.equal(await h.text(page, "#allowance-traffic"), "0 B used");
  await h.figuresLoaded(page);
  assert.equal(await h.text(page, "#allowance-traffic"), "0 B used");
  assert.equal(await page.$('#allowance-card [aria-label="Traffic used"]'), null, "no quota bar");
  assert.equal(await h.text(page, "#allowance-balance"), "50,000 TOMAN");
  await panel.screenshot(page, "own");
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
