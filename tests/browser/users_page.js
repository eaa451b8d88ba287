// The main admin's user list: the page after signing in with its usage bars (kept when the list
// is loaded again in another order or for another owner), and the add-user dialog creating one
// user and a bulk of three through the real route (a throw-away OpenVPN PKI under the test's
// root), with the bulk's live progress, the list, pager and figures read again after each, a
// refusal, a failed creation with its reason, the dialog starting afresh when opened again,
// sing-box held back while no inbound is active, and the node, instance and inbound pickers.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");
const { hiddenModal } = h;

// The routes the pickers read; none is served yet, so each answers 404.
const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];
const MAIN_USERS = 45;

function seedUsers(panel, sellerId) {
  const columns = ["username", "notes", "sub_admin_id", "expiry_date", "max_clients",
    "data_limit", "data_limit_unit", "download_bytes", "upload_bytes", "enable_openvpn",
    "enable_l2tp", "enable_cisco", "enable_wg1", "enable_singbox", "activation_type",
    "allowed_wg_instances"];
  const rows = [];
  for (let i = 1; i <= MAIN_USERS; i++) {
    const name = `guest${String(i).padStart(2, "0")}`;
    rows.push([name, i === 44 ? "<b>VIP</b> Ali" : null, null,
      i === 3 ? "2020-01-01 00:00:00.000000" : null, 2, i % 4 === 0 ? 10 : null, "GB",
      i * 1048576 * 300, 0, 1, i % 5 === 0 ? 1 : 0, 0, 0, 0, "fixed_date", "[]"]);
  }
  for (const name of ["shop-a", "shop-b"]) {
    rows.push([name, null, sellerId, null, 1, null, "GB", 0, 0, 1, 0, 0, 0, 0, "fixed_date", "[]"]);
  }
  const marks = `(${columns.map(() => "?").join(", ")})`;
  panel.sql(`INSERT INTO "user" (${columns.join(", ")}) VALUES ${rows.map(() => marks).join(", ")}`,
    rows.flat());
}

// The names of the list as shown in this view: the table on a desktop, the cards on a phone.
function listed(page, view) {
  const selector = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  return page.$$eval(selector, (items) => items.map((e) => e.dataset.username));
}

async function text(page, selector) {
  return page.$eval(selector, (e) => e.textContent.trim());
}

function mainUserCount(panel) {
  return panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id IS NULL').rows[0][0];
}

async function openDialog(page) {
  await page.click("#add-user-button");
  await page.waitForSelector("#add-user-modal.show", { visible: true });
  await page.waitForFunction(() => document.activeElement &&
    document.activeElement.closest("#add-user-modal"));
}

async function closeDialog(page) {
  await page.click("#add-user-modal .modal-footer [data-bs-dismiss=modal]");
  await hiddenModal(page, "add-user-modal");
}

async function fill(page, selector, value) {
  await page.$eval(selector, (e) => { e.value = ""; });
  await page.type(selector, value);
}

// Every entry of the list in this view with a data limit has its usage bar, and an unlimited one
// none (a full bar would read as a used-up limit); the number of bars.
async function barsOnLimitedEntries(page, view) {
  const entries = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  const found = await page.$$eval(entries, (items) => items.map((e) => ({
    name: e.dataset.username,
    unlimited: /\/\s*Unlimited/.test(e.querySelector(".user-traffic-used").parentElement.textContent),
    bars: e.querySelectorAll(".usage-bar").length })));
  assert.ok(found.length > 0, "the list shows users");
  assert.deepEqual(found.map((e) => `${e.name}: ${e.bars}`),
    found.map((e) => `${e.name}: ${e.unlimited ? 0 : 1}`), "a usage bar on each limited entry only");
  return found.filter((e) => !e.unlimited).length;
}

// The add dialog's fields by id (all, or those named): a box's checked state, else its value.
const dialogFields = (page, ids = null) => page.$$eval("#add-user-form input, #add-user-form textarea",
  (fields, only) => Object.fromEntries(fields.filter((f) => f.id && (!only || only.includes(f.id)))
    .map((f) => [f.id, f.type === "checkbox" ? f.checked : f.value])), ids);

// The users of `names` that have a data limit (their names, or how many).
function limitedAmong(panel, names, asNames = false) {
  const limited = new Set(panel.sql('SELECT username FROM "user" WHERE data_limit IS NOT NULL').rows.map((r) => r[0]));
  const found = names.filter((name) => limited.has(name));
  return asNames ? found : found.length;
}

// The list's heading: its count of users and what they are.
const heading = (page) => page.$eval("#total-users-count", (e) => e.parentElement.textContent.replace(/\s+/g, " ").trim());

// Waits until the list has been loaded again and shows its first user as `first`.
async function loadedWith(page, view, first) {
  const entries = view.name === "desktop" ? "#user-rows tr.user-row" : "#user-cards .user-card";
  await page.waitForFunction((sel, name) => !document.querySelector("#user-list[aria-busy]") &&
    document.querySelector(sel) && document.querySelector(sel).dataset.username === name, {}, entries, first);
}

async function createAndWait(page) {
  await page.click("#add-user-submit");
  await page.waitForSelector("#add-user-result:not(.d-none)", { visible: true, timeout: limit(120000) });
  return {
    kind: await page.$eval("#add-user-result", (e) => [...e.classList].find((c) => c.startsWith("alert-"))),
    message: await text(page, "#add-user-result"),
  };
}

pageTest("users", async (panel) => {
  makeOpenVpnServer(panel);
  // L2TP and sing-box (without an inbound) are installed here, Cisco and WireGuard are not.
  fs.mkdirSync(panel.sys("/etc/xl2tpd"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/xl2tpd/xl2tpd.conf"), "[global]\n");
  fs.mkdirSync(panel.sys("/usr/local/bin"), { recursive: true });
  fs.writeFileSync(panel.sys("/usr/local/bin/tarvo-singbox"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const seller = panel.createSubAdmin({ username: "seller1" });
  seedUsers(panel, seller.id);

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    await panel.signInAsAdmin(page);
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await text(page, "#total-users-count"), String(mainUserCount(panel)));
    const first = await listed(page, view);
    assert.equal(first.length, 20);
    assert.ok(!first.includes("shop-a"), "a sub-admin's users stay in its own view");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#add-user-button", { whole: true });
    await panel.expectInViewport(page, "#user-list");
    if (view.name === "desktop") {
      assert.equal(await page.$eval("#user-cards", (e) => e.offsetHeight), 0, "no cards on a desktop");
    } else {
      assert.equal(await page.$eval("#user-table", (e) => e.offsetHeight), 0, "no table on a phone");
    }
    // Every user with a data limit shows a traffic bar coloured by the share used (ok green to
    // bad red); a user without one has none.
    const bars = await page.$$eval(view.name === "desktop" ? "#user-rows .usage-bar" : "#user-cards .usage-bar",
      (items) => items.map((e) => ({ pct: Number(e.getAttribute("aria-valuenow")),
        color: getComputedStyle(e.firstElementChild).backgroundColor,
        user: e.closest("[data-username]").dataset.username })));
    assert.deepEqual(bars.map((b) => b.user), limitedAmong(panel, first, true));
    assert.equal(await barsOnLimitedEntries(page, view), bars.length);
    for (const bar of bars.filter((b) => /^guest\d+$/.test(b.user))) {
      const n = Number(bar.user.slice(5));
      assert.equal(bar.pct, Math.min(100, Math.round((n * 300) / 10240 * 100)), bar.user);
      if (bar.pct === 100) assert.equal(bar.color, "rgb(220, 38, 38)", bar.user);
    }
    await panel.expectNoStrayText(page, "list");
    assert.equal(await text(page, "#total-users-noun"), "users");
    await panel.screenshot(page, "list");


    // The notes are shown as written (the filters, sorts and pages: users_api_page.js).
    const notes = await page.$$eval(".user-row, .user-card", (items) =>
      items.filter((e) => e.offsetParent).map((e) => e.textContent));
    assert.ok(notes.some((t) => t.includes("<b>VIP</b> Ali")), "the notes are shown as written");

    // The bars stay when the list comes again from the list route: in another order, and for
    // another owner.
    if (view.name === "desktop") await page.click('button.sort-header[data-sort="username"]');
    else await page.select("#filter-sort", "username");
    const firstByName = panel.sql('SELECT username FROM "user" WHERE sub_admin_id IS NULL ORDER BY username LIMIT 1').rows[0][0];
    await loadedWith(page, view, firstByName);
    assert.equal(await barsOnLimitedEntries(page, view), limitedAmong(panel, await listed(page, view)));
    await page.select("#filter-owner", String(seller.id));
    await loadedWith(page, view, "shop-a");
    assert.equal(await barsOnLimitedEntries(page, view), 0);
    // The heading counts what the list holds after its filters.
    assert.equal(await heading(page), "2 users in this view");
    await page.select("#filter-owner", "main");
    await loadedWith(page, view, firstByName);
    assert.equal(await heading(page), `${mainUserCount(panel)} users in this view`);
    await fill(page, "#filter-search", "guest44");
    await page.waitForFunction(() => !document.querySelector("#user-list[aria-busy]") &&
      document.getElementById("list-showing").dataset.total === "1");
    assert.deepEqual(await listed(page, view), ["guest44"]);
    assert.equal(await heading(page), "1 user found in this view");
    await page.$eval("#filter-search", (e) => {
      e.value = "";
      e.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.waitForFunction((n) => !document.querySelector("#user-list[aria-busy]") &&
      document.getElementById("list-showing").dataset.total === n, {}, String(mainUserCount(panel)));
    assert.equal(await heading(page), `${mainUserCount(panel)} users in this view`);

    // The add-user dialog on the main admin's own list.
    await panel.goto(page, "/");
    await h.listReady(page);
    await openDialog(page);
    await h.pickersRead(page);
    const offered = await page.$$eval(".add-protocol", (boxes) => boxes.map((b) => b.name));
    assert.deepEqual(offered, ["enable_openvpn", "enable_l2tp", "enable_singbox"], "only what is installed");
    // sing-box is installed, but no inbound is active: it cannot be chosen, and the dialog says why.
    await page.waitForSelector("#add-singbox-none", { visible: true });
    assert.deepEqual(await page.$eval("#add-enable_singbox", (b) => [b.disabled, b.checked]), [true, false]);
    assert.equal(await text(page, "#add-singbox-none"), "sing-box cannot be chosen until a sing-box inbound is active.");
    assert.equal(await text(page, 'label[for="add-l2tp_password"]'), "L2TP/IPsec password");
    for (const picker of ["#pick-nodes", "#pick-wg-instances", "#pick-singbox-inbounds"]) {
      assert.equal(await page.$eval(picker, (e) => e.offsetHeight), 0, `${picker} stays hidden`);
    }
    const single = `single-${view.name}`;
    await page.type("#add-username", single);
    await fill(page, "#add-max-clients", "3");
    await page.type("#add-data-limit", "5");
    await page.type("#add-l2tp_password", "Pw-single1");
    await page.type("#add-notes", "from the dialog");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#add-user-submit", { whole: true });
    await panel.expectNoStrayText(page, "dialog");
    await panel.screenshot(page, "dialog");
    assert.deepEqual(await createAndWait(page), { kind: "alert-success", message: "1 user(s) created." });
    await panel.expectInViewport(page, "#add-user-result", { whole: true });
    // The dialog stays open for the next user, from its defaults: nothing of this one is kept.
    assert.deepEqual(await dialogFields(page, ["add-username", "add-max-clients", "add-data-limit",
      "add-l2tp_password", "add-notes", "add-is-bulk"]), { "add-username": "", "add-max-clients": "1",
      "add-data-limit": "", "add-l2tp_password": "", "add-notes": "", "add-is-bulk": false });
    const [row] = panel.sql('SELECT max_clients, data_limit, enable_l2tp, l2tp_password, notes, sub_admin_id ' +
      'FROM "user" WHERE username = ?', [single]).rows;
    assert.deepEqual(row, [3, 5, 1, "Pw-single1", "from the dialog", null]);
    assert.equal((await listed(page, view))[0], single, "the new row is at the top");
    // The pager, the heading and the Users figure count the new user.
    const afterSingle = mainUserCount(panel);
    assert.equal(await text(page, "#list-showing"), `Showing 1–20 of ${afterSingle}`);
    await page.waitForFunction((n) => document.getElementById("stat-total").textContent === n &&
      document.getElementById("total-users-count").textContent === n, {}, String(afterSingle));

    // A refusal of the name is shown beside it and adds nothing.
    panel.allowStatus(page, 400, "/add_user");
    await fill(page, "#add-username", "guest01");
    const before = mainUserCount(panel);
    await page.click("#add-user-submit");
    await page.waitForSelector("#add-username.is-invalid", { timeout: limit(120000) });
    assert.equal(await text(page, "#add-username-error"), "Username exists.");
    assert.equal(mainUserCount(panel), before);
    await panel.screenshot(page, "refused");

    // A creation that fails tells the reason the reply gives.
    const script = panel.sys("/root/openvpn.sh");
    fs.renameSync(script, `${script}.away`);
    await fill(page, "#add-username", `failing-${view.name}`);
    const failed = await createAndWait(page);
    fs.renameSync(`${script}.away`, script);
    assert.equal(failed.kind, "alert-danger");
    assert.match(failed.message, /^Failed to create the user\. \S/, "the reason follows");
    assert.equal(mainUserCount(panel), before);

    // A bulk of three, its progress followed live.
    await page.waitForFunction(() => document.body.dataset.live === "joined");
    await page.click("#add-is-bulk");
    await page.waitForSelector("#add-user-count", { visible: true });
    await fill(page, "#add-user-count", "3");
    const prefix = `bulk${view.name[0]}`;
    await page.type("#add-bulk-prefix", prefix);
    await page.click("#add-enable_l2tp");
    await page.evaluate(() => {
      window.progressSeen = [];
      new MutationObserver(() => window.progressSeen.push(
        document.querySelector("#bulk-progress-text").textContent))
        .observe(document.querySelector("#bulk-progress-text"), { childList: true, characterData: true, subtree: true });
    });
    assert.deepEqual(await createAndWait(page), { kind: "alert-success", message: "3 user(s) created." });
    assert.equal(await text(page, "#bulk-progress-text"), "3 of 3");
    await page.waitForFunction(() => {
      const bar = document.querySelector("#bulk-progress-bar");
      return bar.getBoundingClientRect().width >= bar.parentElement.getBoundingClientRect().width - 1;
    });
    await panel.expectInViewport(page, "#bulk-progress", { whole: true });
    await panel.expectInViewport(page, "#add-user-result", { whole: true });
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.includes("1 of 3") && seen.includes("2 of 3"), `live progress: ${seen.join(", ")}`);
    await panel.screenshot(page, "bulk");
    // At the top in the list's own order (newest first, as a reload shows them; the users of a
    // bulk are made side by side, so their ids follow the order they were finished in).
    const names = [1, 2, 3].map((n) => `${prefix}00${n}`);
    const newest = panel.sql('SELECT username FROM "user" WHERE sub_admin_id IS NULL ORDER BY id DESC LIMIT 4')
      .rows.map((r) => r[0]);
    assert.deepEqual(newest.slice(0, 3).sort(), names);
    assert.deepEqual((await listed(page, view)).slice(0, 4), newest);
    assert.equal(newest[3], single);
    assert.equal(await text(page, "#list-showing"), `Showing 1–20 of ${mainUserCount(panel)}`);
    const links = fs.readdirSync(panel.sys("/root/txtsub"))
      .map((f) => fs.readFileSync(panel.sys(`/root/txtsub/${f}`), "utf8"))
      .find((body) => body.includes(`/${names[0]}`));
    assert.ok(links && links.trim().split("\n").length === 3, "the bulk's links file");
    await closeDialog(page);
    await page.waitForFunction((n) => document.getElementById("stat-total").textContent === n &&
      document.getElementById("total-users-count").textContent === n, {}, String(mainUserCount(panel)));

    // Opened again, the dialog starts afresh: nothing of the last users is carried on.
    await openDialog(page);
    const fresh = await dialogFields(page);
    for (const [id, value] of Object.entries({ "add-is-bulk": false, "add-username": "",
      "add-max-clients": "1", "add-data-limit": "", "add-expiry": "", "add-flexible": false,
      "add-l2tp_password": "", "add-notes": "", "add-enable_l2tp": true, "add-enable_singbox": false })) {
      assert.equal(fresh[id], value, id);
    }
    assert.equal(await page.$eval("#add-user-result", (e) => e.classList.contains("d-none")), true);
    await closeDialog(page);
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#add-user-button", { whole: true });
    await panel.screenshot(page, "added");
  });

  // The pickers fill from their routes once they answer; what is ticked is posted.
  const page = await panel.open();
  await page.setRequestInterception(true);
  let posted = null;
  let addReply = { success: false, message: "Stopped by the test." };
  const answers = {
    "/get_nodes_for_user_management": { success: true, nodes: [
      { id: 77, name: "edge-1", ip_address: "127.0.203.1", status: "online" }] },
    "/api/v1/wireguard/active_instances": { success: true, instances: [
      { id: 1, name: "wg1", display_name: "wg1", port: 51820, is_default: true },
      { id: 2, name: "wg2", display_name: "Office", port: 51821, is_default: false }] },
    "/api/v1/singbox/active_inbounds": { success: true, inbounds: [
      { id: 4, tag: "vless-in", type: "vless", display_name: "", listen_port: 443 }] },
  };
  page.on("request", (request) => {
    const { pathname } = new URL(request.url());
    if (answers[pathname]) {
      request.respond({ status: 200, contentType: "application/json", body: JSON.stringify(answers[pathname]) });
    } else if (pathname === "/add_user") {
      posted = request.postData();
      request.respond({ status: 200, contentType: "application/json", body: JSON.stringify(addReply) });
    } else {
      request.continue();
    }
  });
  await panel.signInAsAdmin(page);
  await h.listReady(page);
  await openDialog(page);
  await h.pickersRead(page);
  for (const picker of ["#pick-nodes", "#pick-wg-instances", "#pick-singbox-inbounds"]) {
    await page.waitForSelector(`${picker}:not(.d-none)`, { visible: true });
    await panel.expectInViewport(page, picker);
  }
  assert.equal(await text(page, "#pick-nodes label"), "edge-1 (127.0.203.1)");
  assert.deepEqual(await page.$$eval("#pick-wg-instances label", (l) => l.map((e) => e.textContent)), ["Office"]);
  assert.equal(await text(page, "#pick-singbox-inbounds label"), "vless-in (vless)");
  assert.equal(await page.$eval("#add-enable_singbox", (b) => b.disabled), false);
  assert.equal(await page.$eval("#add-singbox-none", (e) => e.offsetHeight), 0);
  await page.type("#add-username", "picked");
  await page.click("#pick-nodes input");
  await page.click("#pick-wg-instances input");
  await page.click("#pick-singbox-inbounds input");
  await panel.screenshot(page, "pickers");
  assert.deepEqual(await createAndWait(page), { kind: "alert-danger", message: "Stopped by the test." });
  const field = (name) => [...posted.matchAll(new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)`, "g"))].map((m) => m[1]);
  assert.deepEqual(field("selected_nodes"), ["77"]);
  assert.deepEqual(field("selected_wg_instances"), ["wg2"]);
  assert.deepEqual(field("selected_singbox_inbounds"), ["vless-in"]);
  assert.deepEqual(field("username"), ["picked"]);
  assert.equal(field("csrf_token").length, 1);
  assert.deepEqual(field("user_count"), [], "the hidden bulk fields are not sent");

  // A creation that could not reach a node of the user says so beside its success.
  const unreached = "Node edge-1 was not reached (the last check found it offline); it is brought up to date " +
    "when it answers again";
  addReply = { success: true, message: "1 user(s) created.", warnings: [unreached],
    new_users_html: { desktop: '<tr class="user-row" data-username="picked"></tr>', mobile: "" } };
  assert.deepEqual(await createAndWait(page), { kind: "alert-warning", message: `1 user(s) created. ${unreached}.` });
  await panel.expectInViewport(page, "#add-user-result", { whole: true });
  await panel.screenshot(page, "created-with-warning", { fullPage: false });
  panel.expectNoErrors(page);
  await page.browserContext().close();
});
