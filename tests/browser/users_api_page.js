// The user table driven in place from the list route: search, status and protocol filters, sort
// headings (the phone's sort control), page links and the main admin's owner choice replace the
// rows, cards and pager without a page load, the address follows so a reload shows the same
// view, and the row controls keep working on the rows that came in.
"use strict";
const assert = require("node:assert/strict");
const { pageTest, limit } = require("./harness");
const { addUser, listed, text, fill, openEdit, hiddenModal } = require("./user_list_helpers");

const MAIN_USERS = 45;
// The edit dialog's pickers read routes that are not served yet (404).
const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

function seed(panel, sellerId) {
  for (let i = 1; i <= MAIN_USERS; i++) {
    addUser(panel, `guest${String(i).padStart(2, "0")}`, {
      notes: i === 7 ? "Ali from the office" : null,
      expiry_date: i === 3 ? "2020-01-01 00:00:00.000000" : null,
      max_clients: 2,
      data_limit: i % 4 === 0 ? 10 : null,
      download_bytes: ((i * 37) % 45) * 1048576 * 300,
      enable_openvpn: 1,
      enable_l2tp: i % 5 === 0 ? 1 : 0,
    });
  }
  for (const name of ["shop-a", "shop-b"]) addUser(panel, name, { sub_admin_id: sellerId, enable_openvpn: 1 });
}

function query(page) {
  return Object.fromEntries(new URL(page.url()).searchParams);
}

// Waits until the list shows `names` (in order), the load finished.
async function shows(page, view, names, what) {
  const selector = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  try {
    await page.waitForFunction((sel, want) => !document.querySelector("#user-list[aria-busy]") &&
      JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.dataset.username)) === want,
    { timeout: limit(10000) }, selector, JSON.stringify(names));
  } catch {
    assert.deepEqual(await listed(page, view), names, what);
  }
}

function sqlNames(panel, where, order) {
  return panel.sql(`SELECT username FROM "user" WHERE sub_admin_id IS NULL ${where} ORDER BY ${order}`)
    .rows.map((r) => r[0]);
}

pageTest("users_api", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller1" });
  seed(panel, seller.id);
  const newest = sqlNames(panel, "", "id DESC");

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    await shows(page, view, newest.slice(0, 20), "the first page");
    // Set once: a page load would lose it.
    await page.evaluate(() => { window.samePage = true; });
    const stillSamePage = async () =>
      assert.equal(await page.evaluate(() => window.samePage), true, "no page load");

    // Search as one types: name or notes.
    await page.type("#filter-search", "ali");
    await shows(page, view, ["guest07"], "searched");
    assert.deepEqual(query(page), { search: "ali" });
    assert.equal(await text(page, "#list-showing"), "Showing 1–1 of 1");
    await page.waitForSelector("#filter-clear", { visible: true });
    await page.click("#filter-clear");
    await shows(page, view, newest.slice(0, 20), "cleared");
    assert.deepEqual(query(page), {});
    assert.equal(await page.$eval("#filter-clear", (e) => e.offsetHeight), 0, "nothing to clear");

    // Status and protocols.
    await page.select("#filter-status", "disabled");
    await shows(page, view, ["guest03"], "disabled");
    assert.deepEqual(query(page), { status: "disabled" });
    await page.select("#filter-status", "all");
    await page.click("#filter-protocols");
    await page.waitForSelector("#filter-protocol-l2tp", { visible: true });
    await page.click("#filter-protocol-l2tp");
    await page.click("#filter-protocol-openvpn");
    const both = sqlNames(panel, "AND enable_l2tp = 1 AND enable_openvpn = 1", "id DESC");
    await shows(page, view, both, "openvpn and l2tp");
    assert.deepEqual(query(page), { protocol: "openvpn,l2tp" });
    await page.click("#filter-protocol-l2tp");
    await page.click("#filter-protocol-openvpn");
    await page.keyboard.press("Escape");
    await shows(page, view, newest.slice(0, 20), "any protocol");

    // Pages: the links carry the filters and load in place.
    await fill(page, "#filter-search", "guest");
    await page.keyboard.press("Enter");
    await shows(page, view, newest.slice(0, 20), "searched for every guest");
    const href = await page.$eval('#list-pager a[data-page="2"]', (a) => a.getAttribute("href"));
    assert.equal(href, "/?search=guest&page=2");
    // Clicked where they are: a page load scrolls the list smoothly, and a click by position
    // while it moves can miss.
    await page.$eval('#list-pager a[data-page="3"]', (a) => a.click());
    await shows(page, view, newest.slice(40), "page 3");
    assert.deepEqual(query(page), { search: "guest", page: "3" });
    assert.equal(await text(page, "#list-showing"), "Showing 41–45 of 45");
    await page.$eval('#list-pager a[aria-label="Previous"]', (a) => a.click());
    await shows(page, view, newest.slice(20, 40), "page 2");
    await stillSamePage();

    // Sorting, each direction in turn; a new order starts at page 1.
    const byName = sqlNames(panel, "", "username ASC");
    const byTraffic = sqlNames(panel, "", "download_bytes DESC, id DESC");
    if (view.name === "desktop") {
      await page.click('button.sort-header[data-sort="username"]');
      await shows(page, view, byName.slice(0, 20), "by name");
      assert.deepEqual(query(page), { search: "guest", sort_by: "username", sort_direction: "asc" });
      assert.equal(await page.$eval('th[data-sort="username"]', (e) => e.getAttribute("aria-sort")), "ascending");
      await page.click('button.sort-header[data-sort="username"]');
      await shows(page, view, byName.slice().reverse().slice(0, 20), "by name, descending");
      // Expired before held over its limit before the rest.
      await page.click('button.sort-header[data-sort="status"]');
      await page.waitForFunction(() => !document.querySelector("#user-list[aria-busy]") &&
        document.querySelector("#user-rows tr.user-row").dataset.username === "guest03");
      await page.click('button.sort-header[data-sort="traffic"]');
    } else {
      await page.select("#filter-sort", "username");
      await shows(page, view, byName.slice(0, 20), "by name");
      assert.equal(await text(page, "#filter-sort-direction"), "A to Z");
      await page.click("#filter-sort-direction");
      await shows(page, view, byName.slice().reverse().slice(0, 20), "by name, descending");
      assert.equal(await text(page, "#filter-sort-direction"), "Z to A");
      await page.select("#filter-sort", "traffic");
    }
    // Equal traffic comes in the engine's order: compare the figures.
    await page.waitForFunction((q) => new URLSearchParams(location.search).get("sort_by") === q &&
      !document.querySelector("#user-list[aria-busy]"), {}, "traffic");
    const shownNames = await listed(page, view);
    const traffic = Object.fromEntries(panel.sql('SELECT username, download_bytes FROM "user"').rows);
    assert.deepEqual(shownNames.map((n) => traffic[n]), byTraffic.slice(0, 20).map((n) => traffic[n]));
    assert.deepEqual(query(page), { search: "guest", sort_by: "traffic" });
    await stillSamePage();
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "sorted");

    // A reload shows the same view.
    await page.reload({ waitUntil: "load" });
    assert.deepEqual(query(page), { search: "guest", sort_by: "traffic" });
    assert.deepEqual((await listed(page, view)).map((n) => traffic[n]), byTraffic.slice(0, 20).map((n) => traffic[n]));
    assert.equal(await page.$eval("#filter-search", (e) => e.value), "guest");
    if (view.name === "phone") assert.equal(await text(page, "#filter-sort-direction"), "Most first");
    await page.evaluate(() => { window.samePage = true; });

    // Another owner's users, and its figures.
    await page.select("#filter-owner", String(seller.id));
    await shows(page, view, [], "nobody of the seller is a guest");
    await fill(page, "#filter-search", "");
    await page.click("#filter-apply");
    // Both have no traffic: in the engine's order.
    await page.waitForFunction((sel) => !document.querySelector("#user-list[aria-busy]") &&
      document.querySelectorAll(sel).length === 2, {},
    view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card");
    assert.deepEqual((await listed(page, view)).slice().sort(), ["shop-a", "shop-b"]);
    await page.waitForFunction(() => document.querySelector("#total-users-count").textContent === "2");
    assert.equal(await page.$eval("#user-list", (e) => e.dataset.ownView), "");
    assert.equal(await page.$eval("#live-figures", (e) => e.dataset.adminId), String(seller.id));
    assert.equal(query(page).view_as_admin, String(seller.id));
    await page.select("#filter-owner", "main");
    await shows(page, view, byTraffic.slice(0, 20), "the own users again");
    await page.waitForFunction((n) => document.querySelector("#total-users-count").textContent === n,
      {}, String(MAIN_USERS));
    assert.equal(await page.$eval("#user-list", (e) => e.dataset.ownView), "1");

    // The rows that came in keep their controls.
    const first = (await listed(page, view))[0];
    await openEdit(page, view, first);
    assert.equal(await page.$eval("#edit-user-modal", (e) => e.dataset.ready), first);
    await page.keyboard.press("Escape");
    await hiddenModal(page, "edit-user-modal");
    await stillSamePage();
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "owner");
  });
});
