// The user list as an operator takes it in: at 1366x900, with the widest and tallest rows there
// are (every protocol, days counted from the first connection, a limit reached, ten connections,
// names up to 24 characters, a long note on every row), every column and each row's actions are
// in the window with no sideways scroll, the table spans the window, each name stays on one line
// (cut with an ellipsis, the whole name on hover), the protocol badges of a row on one line, and
// at least 16 whole rows show as the page opens; the phone keeps its cards.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const LONG = "dave_fl_extra_long_name1"; // 24 characters, the longest the list is measured for

pageTest("user_list_width", async (panel) => {
  h.setUpOnMain(panel, ["l2tp", "cisco", "wireguard", "singbox"]);
  const every = { enable_openvpn: 1, enable_l2tp: 1, enable_cisco: 1, enable_wg1: 1, enable_singbox: 1 };
  const sellers = [panel.createSubAdmin({ username: "seller1" }), panel.createSubAdmin({ username: "seller2" })];
  for (let i = 1; i <= 30; i++) {
    const owner = i <= 20 ? null : sellers[i % 2].id;
    const name = i === 20 ? LONG : `team${String(i).padStart(2, "0")}_user_${"x".repeat(i % 12)}`;
    // Each of the admin's own rows as tall as a row gets: a note under the name, the days of a
    // first connection on two lines; the later ones over their limit.
    h.addUser(panel, name, { ...every, activation_type: "flexible_days", pending_activation_days: 30,
      sub_admin_id: owner, data_limit: 20, max_clients: 10,
      notes: `customer ${i}, paid monthly by bank transfer, renews on the first of each month`,
      download_bytes: i * 1048576 * 1400 });
  }

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    assert.equal((await h.listed(page, view)).length, 20);
    await panel.expectNoOverflow(page);
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page, "list");
    if (view.name !== "desktop") {
      await panel.screenshot(page, "screen", { fullPage: false });
      // The cards keep the whole name, broken where it must be, and every badge.
      const card = await page.$eval(h.entry(view, LONG), (c) => ({
        name: c.querySelector(".user-card-name").textContent,
        badges: [...c.querySelectorAll(".badge")].map((b) => b.textContent.trim()) }));
      assert.equal(card.name, LONG);
      for (const badge of ["OpenVPN", "L2TP", "Cisco", "WireGuard", "sing-box"]) {
        assert.ok(card.badges.includes(badge), badge);
      }
      return;
    }
    // The worst rows are there: days from the first connection, a limit reached, a long note.
    assert.match(await h.text(page, `${h.entry(view, LONG)} .user-expiry`), /first connection/);
    assert.match(await h.text(page, `${h.entry(view, LONG)} .user-status`), /Limit reached/);
    assert.match(await h.text(page, `${h.entry(view, LONG)} .user-notes`), /^customer 20, paid monthly/);
    // Every column's heading and each row's actions are inside the window.
    const outside = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = (e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > width + 0.5; };
      return [...document.querySelectorAll("#user-table thead th"), ...document.querySelectorAll(
        "#user-rows tr.user-row .user-toggle, #user-rows tr.user-row .user-edit, #user-rows tr.user-row .dropdown-toggle")]
        .filter(out).map((e) => e.textContent.trim() || e.className);
    });
    assert.deepEqual(outside, [], "cut off sideways");
    // As the page opens, at least 16 whole rows are on the screen.
    const measured = await page.evaluate(() => {
      const table = document.getElementById("user-table");
      window.scrollTo({ top: 0, behavior: "instant" });
      const rows = [...document.querySelectorAll("#user-rows tr.user-row")];
      const heights = rows.map((r) => r.getBoundingClientRect().height);
      return {
        visible: rows.filter((r) => r.getBoundingClientRect().bottom <= window.innerHeight).length,
        tallest: Math.max(...heights),
        width: table.getBoundingClientRect().width,
      };
    });
    console.log(`rows visible at 1366x900: ${measured.visible}, tallest row ${measured.tallest} px, ` +
      `table ${measured.width} px wide`);
    assert.ok(measured.visible >= 16, `${measured.visible} rows on the screen`);
    assert.ok(measured.width >= 1366 - 80, `the list spans the window (${measured.width} px)`);
    // A name is on one line; the one cut short has the whole name on hover.
    const names = await page.$$eval("#user-rows tr.user-row .user-name", (cells) => cells.map((c) => ({
      name: c.closest("tr").dataset.username, text: c.textContent, title: c.title,
      lines: Math.round(c.getBoundingClientRect().height / parseFloat(getComputedStyle(c).lineHeight)) })));
    assert.equal(names.length, 20);
    for (const n of names) {
      assert.equal(n.text, n.name);
      assert.equal(n.title, n.name);
      assert.equal(n.lines, 1, `${n.name} on one line`);
    }
    // The badges of a row stand on one line.
    const badgeTops = await page.$eval(`${h.entry(view, LONG)} .user-protocols`, (cell) =>
      [...new Set([...cell.querySelectorAll(".badge")].map((b) => Math.round(b.getBoundingClientRect().top)))]);
    assert.equal(badgeTops.length, 1, "the protocol badges on one line");
    await panel.screenshot(page, "screen", { fullPage: false });
  });
});
