// The subscription page's two editors from the user list, for the main admin and a
// sub-admin: the app-link rows with what each falls back to, a refused link marked in its row,
// saved links shown in their stored form; the custom body saved (cleaned) and reset.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

async function openEditor(page, item, modal) {
  await h.navClick(page, item);
  await h.shownModal(page, modal);
}

async function openAppLinks(page) {
  await openEditor(page, "#open-app-links", "app-links-modal");
  await page.waitForSelector("#app-links-groups:not([hidden])");
}

async function closeModal(page, id) {
  await page.click(`#${id} .modal-footer [data-bs-dismiss=modal]`);
  await h.hiddenModal(page, id);
}

async function value(page, selector) {
  return page.$eval(selector, (e) => e.value);
}

pageTest("subpage_editors", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller1" });
  const settings = () => JSON.parse(fs.readFileSync(panel.sys("/root/settings.json"), "utf8"));
  const sellerRow = () => panel.sql("SELECT subpage_app_links, custom_subpage_html, " +
    "custom_subpage_script FROM sub_admin WHERE id = ?", [seller.id]).rows[0];

  await panel.eachView(async (page, view) => {
    const v = view.name;
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);

    // The main admin's links: 17 rows in five platform groups, each falling back to its default.
    await openAppLinks(page);
    assert.equal(await page.$$eval(".app-link-group", (g) => g.length), 5);
    assert.equal(await page.$$eval(".app-link-input", (i) => i.length), 17);
    const fallback = await page.$eval("#app-link-openvpn_windows-inherited", (e) => e.title);
    assert.match(fallback, /^https:\/\/.+\.msi$/);
    assert.equal(await h.text(page, "#app-link-openvpn_windows-inherited"), `Otherwise: ${fallback}`);
    assert.equal(await value(page, "#app-link-openvpn_windows"),
      (settings().subpage_app_links || {}).openvpn_windows || "");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "app-links");

    // A refused link: its row marked with the message, nothing stored.
    panel.allowStatus(page, 400, "/save_subpage_app_links");
    await h.fill(page, "#app-link-openvpn_windows", `win-${v}.example.com/o.msi`);
    await h.fill(page, "#app-link-wireguard_ios", "localhost");
    await page.click("#app-links-save");
    await page.waitForSelector("#app-link-wireguard_ios.is-invalid");
    assert.equal(await h.text(page, "#app-link-wireguard_ios-error"),
      "iOS / WireGuard: the link does not have a valid address.");
    assert.equal(await h.text(page, "#app-links-result"),
      "iOS / WireGuard: the link does not have a valid address.");
    await panel.expectInViewport(page, "#app-link-wireguard_ios");
    await panel.screenshot(page, "app-links-refused");
    assert.notEqual((settings().subpage_app_links || {}).openvpn_windows,
      `https://win-${v}.example.com/o.msi`);

    // Corrected and saved: the stored form comes back in the row.
    await h.fill(page, "#app-link-wireguard_ios", "");
    await page.click("#app-links-save");
    await page.waitForSelector("#app-links-result.alert-success", { visible: true });
    assert.equal(await h.text(page, "#app-links-result"), "App download links saved.");
    assert.equal(await value(page, "#app-link-openvpn_windows"), `https://win-${v}.example.com/o.msi`);
    assert.equal(await page.$$eval(".app-link-input.is-invalid", (i) => i.length), 0);
    assert.deepEqual(settings().subpage_app_links, { openvpn_windows: `https://win-${v}.example.com/o.msi` });
    await closeModal(page, "app-links-modal");

    // The custom page: the template's default body, then a saved body without its script.
    await openEditor(page, "#open-custom-page", "custom-page-modal");
    await page.waitForFunction(() => document.getElementById("custom-page-body").value !== "");
    assert.match(await value(page, "#custom-page-body"), /subpage-default-body/);
    assert.equal(await h.text(page, "#custom-page-state"), "Default");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "custom-page");
    await h.fill(page, "#custom-page-body", `<h1 onclick="x()">Welcome ${v}</h1><script>steal()</script>`);
    await h.fill(page, "#custom-page-script", "console.info('hi')");
    await page.click("#custom-page-save");
    await page.waitForSelector("#custom-page-result.alert-success", { visible: true });
    assert.equal(await h.text(page, "#custom-page-state"), "Customised");
    assert.equal(await value(page, "#custom-page-body"), `<h1>Welcome ${v}</h1>`);
    assert.equal(settings().main_admin_custom_subpage_html, `<h1>Welcome ${v}</h1>`);
    assert.equal(settings().main_admin_custom_subpage_script, "console.info('hi')");
    await panel.screenshot(page, "custom-page-saved");
    await page.click("#custom-page-reset");
    await page.waitForSelector("#custom-page-confirm-reset.d-flex", { visible: true });
    await page.click("#custom-page-reset-yes");
    await page.waitForFunction(() =>
      document.getElementById("custom-page-state").textContent === "Default");
    assert.equal(await h.text(page, "#custom-page-result"), "Reverted to the default template.");
    assert.equal(settings().main_admin_custom_subpage_html, null);
    await closeModal(page, "custom-page-modal");

    // The sub-admin falls back to the main admin's links and keeps its own in its row.
    await panel.goto(page, "/logout");
    await panel.signIn(page, seller.username, seller.password);
    await openAppLinks(page);
    assert.equal(await h.text(page, "#app-link-openvpn_windows-inherited"),
      `Otherwise: https://win-${v}.example.com/o.msi`);
    await h.fill(page, "#app-link-singbox_android", `https://happ-${v}.example.com/get`);
    await page.click("#app-links-save");
    await page.waitForSelector("#app-links-result.alert-success", { visible: true });
    assert.deepEqual(JSON.parse(sellerRow()[0]), { singbox_android: `https://happ-${v}.example.com/get` });
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "seller-app-links");
    await closeModal(page, "app-links-modal");

    await openEditor(page, "#open-custom-page", "custom-page-modal");
    await page.waitForFunction(() => document.getElementById("custom-page-body").value !== "");
    await h.fill(page, "#custom-page-body", `<p>Shop ${v}</p>`);
    await page.click("#custom-page-save");
    await page.waitForSelector("#custom-page-result.alert-success", { visible: true });
    assert.equal(sellerRow()[1], `<p>Shop ${v}</p>`);
    assert.equal(sellerRow()[2], null);
    await panel.screenshot(page, "seller-custom-page");
    await closeModal(page, "custom-page-modal");
    await panel.goto(page, "/logout");
  });
});
