// The support channel end to end, on a desktop and a phone: a user opens a ticket from the
// subscription page, it arrives live on the main admin's Tickets page (opened from the
// navigation) with its unread count, the admin answers and the answer shows live on the
// user's page, with the unread badge while the user is on the list; the filters and search;
// a status change reaching the user live; paging; a sub-admin sees only its own users' tickets
// and may only close them, while its user's page runs sandboxed (its own body) and still gets
// the news live; the section in Persian. Stored texts are shown as text.
"use strict";
const assert = require("node:assert/strict");
const { pageTest, VIEWS, limit } = require("./harness");
const h = require("./user_list_helpers");

const HOSTILE = "<img src=x onerror=window.__pwned=1>";

const texts = (page, selector) => page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()));

// The subscription page of `name`, its tickets listed.
async function openSubpage(panel, view, path) {
  const page = await panel.open(view);
  const reply = await panel.goto(page, path);
  assert.equal(reply.status(), 200);
  await page.waitForSelector('#sp-support[data-loads][data-live="joined"]');
  return page;
}

// Sends a new ticket from the user's page; the ticket is then open there.
async function newTicket(page, subject, message, department = "technical") {
  await page.click("#sp-ticket-new");
  await page.waitForSelector("#sp-ticket-form:not(.d-none)");
  await page.type("#sp-new-subject", subject);
  await page.select("#sp-new-department", department);
  await page.type("#sp-new-message", message);
  await page.click("#sp-ticket-send");
  await page.waitForSelector("#sp-support[data-open-ticket]");
  return page.$eval("#sp-support", (s) => s.dataset.openTicket);
}

// The Tickets page of a signed-in staff member, opened from the navigation.
async function openTickets(panel, view, who) {
  const page = await panel.open(view);
  await panel.signIn(page, who.username, who.password);
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), h.navClick(page, "#open-tickets")]);
  assert.equal(await page.title(), "Tickets · TarvOPanel");
  await page.waitForSelector('#tickets-view[data-list-loads][data-live="joined"]');
  return page;
}

// The list's entries as shown in this view (table rows on a desktop, cards on a phone).
const listSelector = (view) => (view.name === "desktop" ? "#tickets-rows tr" : "#tickets-cards .ticket-card");
const listedSubjects = (page, view) => texts(page, `${listSelector(view)} .ticket-subject`);

// Waits until the list shows exactly `subjects` (a search waits for its typing to settle).
async function listedAs(page, view, subjects) {
  await page.waitForFunction((selector, want) => {
    const shown = [...document.querySelectorAll(selector)].map((n) => n.textContent.trim());
    return !document.getElementById("tickets-list").hasAttribute("aria-busy") && JSON.stringify(shown) === want;
  }, {}, `${listSelector(view)} .ticket-subject`, JSON.stringify(subjects));
}

// Waits in the test itself until `test()` holds.
async function until(test, what) {
  const deadline = Date.now() + limit(30000);
  while (!test() && Date.now() < deadline) await new Promise((done) => setTimeout(done, 100));
  assert.ok(test(), what);
}

async function refilled(page, action) {
  const before = await page.$eval("#tickets-view", (v) => Number(v.dataset.listLoads));
  await action();
  await page.waitForFunction((n) => Number(document.getElementById("tickets-view").dataset.listLoads) > n
    && !document.getElementById("tickets-list").hasAttribute("aria-busy"), {}, before);
}

pageTest("support_tickets", async (panel) => {
  const seller = panel.createSubAdmin({ username: "seller1" });
  const users = {};
  for (const name of ["alice", "bob"]) {
    const salt = `salt-${name}`;
    h.addUser(panel, name, { token_salt: salt, sub_admin_id: name === "bob" ? seller.id : null });
    users[name] = `/sub/${h.subscriptionToken(panel, name, salt)}/${name}`;
  }
  const admin = panel.admin;
  // The sub-admin's own body: bob's page runs sandboxed, without the panel's origin or cookies.
  panel.sql("UPDATE sub_admin SET custom_subpage_html = ? WHERE id = ?",
    ['<h2 class="h5 mb-3" id="seller-heading">Seller One support</h2>', seller.id]);

  for (const view of VIEWS) {
    const subject = `VPN drops ${view.name}`;
    const user = await openSubpage(panel, view, users.alice);
    const staff = await openTickets(panel, view, admin);
    try {
      // The user opens a ticket; it arrives on the admin's list, unread.
      await user.$eval("#sp-support", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.expectInViewport(user, "#sp-ticket-new");
      const ticketId = await newTicket(user, subject, `Since this morning ${HOSTILE}`);
      assert.match(ticketId, /^TKT-\d{8}$/);
      assert.deepEqual(await texts(user, "#sp-ticket-replies .sp-message"), [`Since this morning ${HOSTILE}`]);
      assert.equal(await h.text(user, "#sp-ticket-subject"), subject);
      const entry = `${listSelector(view)}[data-ticket="${ticketId}"]`;
      await staff.waitForSelector(`${entry} .ticket-unread`);
      assert.equal(await h.text(staff, `${entry} .ticket-unread`), "1");
      assert.equal((await listedSubjects(staff, view))[0], subject);
      await staff.waitForFunction(() => Number(document.getElementById("tickets-unread-badge").dataset.count) > 0);

      // The admin opens it (read now) and answers; the user sees the answer in the open thread.
      // (The list above the thread is drawn anew by each live change: pressed where it is now.)
      await panel.press(staff, entry);
      await staff.waitForSelector(`#tickets-view[data-open-ticket="${ticketId}"][data-ticket-room="${ticketId}"]`);
      assert.equal(await h.text(staff, "#ticket-subject"), subject);
      assert.equal(await h.text(staff, "#ticket-user"), "alice");
      assert.equal(await staff.$eval("#ticket-department", (s) => s.value), "technical");
      assert.equal(await h.text(staff, "#ticket-replies .ticket-message"), `Since this morning ${HOSTILE}`);
      await staff.waitForFunction((e) => !document.querySelector(`${e} .ticket-unread`), {}, entry);
      // The answer reaches the user's page through the ticket's room and the user's own room, and
      // each reads the thread: the second read is held until the user is back on the list.
      await user.waitForSelector(`#sp-support[data-ticket-room="${ticketId}"]`);
      const held = [];
      let threadReads = 0;
      const holdSecondRead = (request) => {
        if (new URL(request.url()).pathname === `/api/v1/subpage/tickets/${ticketId}` && ++threadReads === 2) {
          held.push(request);
        } else {
          request.continue();
        }
      };
      await user.setRequestInterception(true);
      user.on("request", holdSecondRead);
      await staff.type("#ticket-reply-text", "Please restart the app.");
      await panel.press(staff, "#ticket-reply-send");
      await staff.waitForFunction(() => document.querySelectorAll("#ticket-replies .ticket-bubble").length === 2);
      await user.waitForFunction(() => document.querySelectorAll("#sp-ticket-replies .sp-staff").length === 1);
      assert.equal(await h.text(user, "#sp-ticket-replies .sp-staff .sp-message"), "Please restart the app.");
      await user.waitForFunction(() => document.getElementById("sp-ticket-status").textContent === "In progress");

      // Back on the list, the late read does not open the ticket again.
      await until(() => held.length === 1, "the answer is read a second time");
      const reads = await user.$eval("#sp-support", (s) => Number(s.dataset.ticketReads));
      await panel.press(user, "#sp-ticket-back");
      await user.waitForSelector("#sp-tickets:not(.d-none)");
      held[0].continue();
      await user.waitForFunction((n) => Number(document.getElementById("sp-support").dataset.ticketReads) > n, {}, reads);
      user.off("request", holdSecondRead);
      await user.setRequestInterception(false);
      assert.equal(await user.$eval("#sp-tickets", (e) => e.classList.contains("d-none")), false, "the list stays");
      assert.equal(await user.$eval("#sp-support", (s) => s.dataset.openTicket), undefined, "no ticket is open");

      // On the list, a second answer raises the unread badge live; opening the ticket reads it.
      await staff.type("#ticket-reply-text", "Did that help?");
      await panel.press(staff, "#ticket-reply-send");
      await user.waitForSelector(`[data-ticket="${ticketId}"] .sp-ticket-unread`);
      assert.equal(await h.text(user, "#sp-support-unread"), "1");
      await user.$eval("#sp-support", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(user, "subpage-unread", { fullPage: false });
      await panel.press(user, `[data-ticket="${ticketId}"]`);
      await user.waitForFunction(() => document.querySelectorAll("#sp-ticket-replies .sp-staff").length === 2);
      await user.waitForSelector("#sp-support-unread.d-none");

      // The user's reply arrives live in the admin's open thread.
      await user.type("#sp-reply-text", "Yes, it works now. Thanks!");
      await user.click("#sp-reply-send");
      await staff.waitForFunction(() => document.querySelectorAll("#ticket-replies .ticket-bubble").length === 4);

      // Filters and search narrow the list; the status change reaches the user live.
      await staff.type("#tickets-search", view.name.toUpperCase());
      await listedAs(staff, view, [subject]);
      await staff.select("#tickets-filter-status", "closed");
      await listedAs(staff, view, []);
      assert.equal(await h.text(staff, "#tickets-state"), "No tickets match.");
      await staff.select("#tickets-filter-status", "in_progress");
      await listedAs(staff, view, [subject]);
      await staff.select("#tickets-filter-priority", "urgent");
      await listedAs(staff, view, []);
      await refilled(staff, () => staff.select("#tickets-filter-priority", ""));
      await staff.select("#ticket-priority", "high");
      await staff.waitForFunction(() => document.getElementById("ticket-change-state").textContent === "Priority updated to high");
      await staff.select("#ticket-status", "closed");
      await user.waitForFunction(() => document.getElementById("sp-ticket-status").textContent === "Closed");
      await user.waitForSelector("#sp-ticket-closed:not(.d-none)");

      assert.equal(await user.evaluate(() => window.__pwned), undefined, "a stored text is never markup");
      assert.equal(await staff.evaluate(() => window.__pwned), undefined, "a stored text is never markup");
      await panel.expectNoOverflow(user);
      await panel.expectNoOverflow(staff);
      await user.$eval("#sp-support", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(user, "subpage", { fullPage: false });
      await refilled(staff, () => staff.select("#tickets-filter-status", ""));
      await staff.evaluate(() => window.scrollTo(0, 0));
      await panel.screenshot(staff, "admin");
      panel.expectNoErrors(user);
      panel.expectNoErrors(staff);
    } finally {
      await user.browserContext().close();
      await staff.browserContext().close();
    }

    // A sub-admin sees only its own users' tickets and may only close them.
    const bob = await openSubpage(panel, view, users.bob);
    assert.equal(await bob.evaluate(() => window.origin), "null", "bob's page is sandboxed");
    const sellerPage = await openTickets(panel, view, seller);
    try {
      const bobTicket = await newTicket(bob, `Billing question ${view.name}`, "When is my renewal?", "billing");
      const own = `${listSelector(view)}[data-ticket="${bobTicket}"]`;
      await sellerPage.waitForSelector(own);
      const shown = await listedSubjects(sellerPage, view);
      assert.ok(shown.every((s) => s.startsWith("Billing question")), `only bob's tickets: ${shown}`);
      await panel.press(sellerPage, own);
      await sellerPage.waitForSelector(`#tickets-view[data-open-ticket="${bobTicket}"]`);
      assert.equal(await sellerPage.$eval("#ticket-priority", (s) => s.offsetParent), null, "no priority control");
      await panel.press(sellerPage, "#ticket-close");
      await sellerPage.waitForFunction(() => document.getElementById("ticket-change-state").textContent !== "");
      assert.equal(await sellerPage.$eval("#ticket-change-state", (e) => e.classList.contains("text-success")), true,
        await h.text(sellerPage, "#ticket-change-state"));
      await bob.waitForFunction(() => document.getElementById("sp-ticket-status").textContent === "Closed");
      // The section in Persian, right to left.
      await bob.click('[data-lang-choice="fa"]');
      assert.equal(await bob.$eval("html", (e) => e.dir), "rtl");
      assert.equal(await h.text(bob, "#sp-ticket-status"), "بسته");
      assert.equal(await h.text(bob, '#sp-support-title [data-i18n="support"]'), "تیکت‌های پشتیبانی");
      assert.equal(await h.text(bob, "#sp-ticket-department-text"), "مالی");
      await panel.expectNoOverflow(bob);
      await bob.$eval("#sp-support", (s) => s.scrollIntoView({ block: "start", behavior: "instant" }));
      await panel.screenshot(bob, "subpage-fa", { fullPage: false });
      await sellerPage.evaluate(() => window.scrollTo(0, 0));
      await panel.screenshot(sellerPage, "sub-admin");
      panel.expectNoErrors(bob);
      panel.expectNoErrors(sellerPage);
    } finally {
      await bob.browserContext().close();
      await sellerPage.browserContext().close();
    }
  }

  // The main admin's list never holds a sub-admin's tickets; older ones come a page further.
  for (let i = 0; i < 15; i++) {
    panel.sql("INSERT INTO tickets (ticket_id, username, subject, status, priority, department, created_at, " +
      "updated_at) VALUES (?, 'alice', ?, 'open', 'low', 'general', ?, ?)",
    [`TKT-000000${String(i).padStart(2, "0")}`, `Old question ${i}`, `2025-01-${String(i + 1).padStart(2, "0")} 10:00:00.000000`,
      `2025-01-${String(i + 1).padStart(2, "0")} 10:00:00.000000`]);
  }
  const desktop = VIEWS[0];
  const check = await openTickets(panel, desktop, admin);
  const first = await listedSubjects(check, desktop);
  assert.equal(first.length, 15);
  assert.deepEqual(first.slice(0, 2), ["VPN drops phone", "VPN drops desktop"]);
  assert.ok(!first.some((s) => s.startsWith("Billing")), `no sub-admin ticket: ${first}`);
  assert.equal(await h.text(check, "#tickets-page-info"), "Page 1 of 2 · 17 tickets");
  await refilled(check, () => check.click("#tickets-next"));
  assert.deepEqual(await listedSubjects(check, desktop), ["Old question 1", "Old question 0"]);
  assert.equal(await h.text(check, "#tickets-page-info"), "Page 2 of 2 · 17 tickets");
  assert.equal(await check.$eval("#tickets-next", (b) => b.disabled), true);
  await refilled(check, () => check.click("#tickets-prev"));
  assert.equal((await listedSubjects(check, desktop)).length, 15);
  panel.expectNoErrors(check);
  await check.browserContext().close();

  // Without a session the page leads to the sign-in.
  const stranger = await panel.open(desktop);
  await panel.goto(stranger, "/tickets");
  assert.equal(new URL(stranger.url()).pathname, "/login");
  await stranger.browserContext().close();
});
