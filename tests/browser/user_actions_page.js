// The main admin's per-user controls on the list: the edit dialog saving a change into the row
// and showing a refusal (its password boxes labelled), the enable switch both ways (audited
// under the admin who clicked) and after a failed reply (the row read again from the server), a
// confirmed traffic reset, the devices dialog removing one device, a confirmed delete, and the
// live figures on top.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const GB = 1073741824;
const PICKER_ROUTES = ["/get_nodes_for_user_management", "/api/v1/wireguard/active_instances",
  "/api/v1/singbox/active_inbounds"];

pageTest("user_actions", async (panel) => {
  await panel.eachView(async (page, view) => {
    const v = view.name;
    const [alice, bob, carol] = ["alice", "bob", "carol"].map((n) => `${n}-${v}`);
    const aliceId = h.addUser(panel, alice, { max_clients: 2, data_limit: 10, notes: "family",
      download_bytes: 3 * GB, upload_bytes: GB / 2 });
    h.addUser(panel, bob, { download_bytes: 5 * GB, upload_bytes: GB, enable_l2tp: 1,
      l2tp_password: "bob-l2tp", enable_cisco: 1, cisco_password: "bob-cisco" });
    h.addUser(panel, carol);
    for (const [hwid, model, seen] of [["hw-phone", "Pixel 8", "2025-03-01 09:07:41.000000"],
      ["hw-laptop", "ThinkPad", "2025-03-02 18:30:05.000000"]]) {
      panel.sql("INSERT INTO user_hwid (user_id, hwid, device_os, ver_os, device_model, " +
        "first_seen, last_seen) VALUES (?, ?, 'Android', '14', ?, ?, ?)", [aliceId, hwid, model, seen, seen]);
    }
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);

    await panel.signInAsAdmin(page);
    const own = panel.sql('SELECT COUNT(*) FROM "user" WHERE sub_admin_id IS NULL').rows[0][0];
    const figures = await h.figuresLoaded(page);
    assert.equal(figures.total, String(own));
    assert.equal(figures.online, "0");
    await page.waitForSelector("#user-list[data-online-loaded]");
    await panel.expectNoOverflow(page);
    await page.$eval(h.entry(view, alice), (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
    await panel.expectInViewport(page, `${h.entry(view, alice)} .user-actions`, { whole: true });
    await panel.expectNoStrayText(page, "list");
    await panel.screenshot(page, "list");

    // Edit: the dialog shows the stored values; the saved row shows the new ones.
    await h.openEdit(page, view, alice);
    assert.equal(await page.$eval("#edit-max-clients", (e) => e.value), "2");
    assert.equal(await page.$eval("#edit-data-limit", (e) => e.value), "10");
    assert.equal(await page.$eval("#edit-notes", (e) => e.value), "family");
    assert.equal(await h.text(page, "#edit-usage"), "Used so far: 3.5 GB.");
    await h.fill(page, "#edit-max-clients", "3");
    await h.fill(page, "#edit-notes", "family, two phones");
    await panel.expectNoOverflow(page);
    await panel.expectInViewport(page, "#edit-user-submit", { whole: true });
    await panel.screenshot(page, "edit");
    await page.click("#edit-user-submit");
    await h.hiddenModal(page, "edit-user-modal");
    assert.deepEqual(await h.lastNotice(page), { kind: "success",
      message: `${alice}: User updated successfully.` });
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes("two phones"),
      {}, h.entry(view, alice));
    assert.equal(await h.text(page, `${h.entry(view, alice)} .user-connections-max`), "3");
    assert.deepEqual(h.userRow(panel, alice, ["max_clients", "notes"]),
      { max_clients: 3, notes: "family, two phones" });

    // A value the edit refuses: its message in the dialog, nothing stored.
    panel.allowStatus(page, 500, "/edit_user/");
    await h.openEdit(page, view, alice);
    await h.fill(page, "#edit-max-clients", "0");
    await page.click("#edit-user-submit");
    await page.waitForSelector("#edit-user-result.alert-danger", { visible: true });
    assert.equal(await h.text(page, "#edit-user-result"), "max_clients must be at least 1.");
    await panel.expectInViewport(page, "#edit-user-result", { whole: true });
    await panel.screenshot(page, "edit-refused");
    assert.equal(h.userRow(panel, alice, ["max_clients"]).max_clients, 3);
    await page.click("#edit-user-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "edit-user-modal");

    // The L2TP and Cisco password boxes carry their labels.
    await h.openEdit(page, view, bob);
    for (const [field, label, value] of [["l2tp_password", "L2TP/IPsec password", "bob-l2tp"],
      ["cisco_password", "Cisco (AnyConnect) password", "bob-cisco"]]) {
      await page.waitForSelector(`#edit-${field}`, { visible: true });
      assert.equal(await h.text(page, `label[for="edit-${field}"]`), label);
      assert.equal(await page.$eval(`#edit-${field}`, (e) => e.labels.length && e.value), value);
    }
    await panel.expectNoStrayText(page, "edit dialog");
    await panel.screenshot(page, "edit-passwords", { fullPage: false });
    await page.click(`#edit-enable_l2tp`);
    assert.equal(await page.$eval('label[for="edit-l2tp_password"]', (e) => e.offsetHeight), 0,
      "the label goes with its box");
    await page.click("#edit-user-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "edit-user-modal");

    // Disable, then enable, with the switch.
    const toggle = `${h.entry(view, bob)} .user-toggle`;
    assert.equal(await page.$eval(toggle, (e) => e.checked), true);
    await h.clearNotices(page);
    await page.click(toggle);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: `${bob} is disabled.` });
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-status`), "Disabled");
    assert.equal(h.userRow(panel, bob, ["disable_reason"]).disable_reason, "GENERAL_DISABLE");
    assert.deepEqual(panel.sql("SELECT performed_by FROM user_logs WHERE username = ? AND " +
      "action_type = 'MANUAL_DISABLE'", [bob]).rows, [["Main Admin"]], "the admin who clicked");
    await h.clearNotices(page);
    await page.click(toggle);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: `${bob} is enabled.` });
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-status`), "Active");
    assert.equal(await page.$eval(toggle, (e) => e.checked), true);
    assert.equal(h.userRow(panel, bob, ["disable_reason"]).disable_reason, null);

    // A switch whose reply fails after the server has made the change: the row and the switch
    // are read again and show what is stored, so the next click asks for the right thing.
    await page.setRequestInterception(true);
    const failAfterChange = (request) => {
      if (request.isInterceptResolutionHandled()) return;
      if (!request.url().includes(`/toggle_user_status/${bob}`)) {
        request.continue();
        return;
      }
      panel.sql('UPDATE "user" SET disable_reason = NULL, disabled_until = NULL WHERE username = ?', [bob]);
      request.respond({ status: 500, contentType: "application/json",
        body: JSON.stringify({ success: false, message: "Backend operation (enable/disable) failed." }) });
    };
    page.on("request", failAfterChange);
    panel.allowStatus(page, 500, `/toggle_user_status/${bob}`);
    panel.sql('UPDATE "user" SET disable_reason = ?, disabled_until = ? WHERE username = ?',
      ["MANUAL_DISABLE", "2099-01-01 00:00:00.000000", bob]);
    await panel.goto(page, "/");
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-status`), "Disabled");
    await h.clearNotices(page);
    await page.click(toggle);
    assert.deepEqual(await h.lastNotice(page), { kind: "danger",
      message: "Backend operation (enable/disable) failed." });
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-status`), "Active");
    assert.equal(await page.$eval(toggle, (e) => e.checked), true);
    await panel.expectNoStrayText(page, "after a failed switch");
    page.off("request", failAfterChange);
    await page.setRequestInterception(false);

    // Reset traffic, after the confirmation.
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-traffic-used`), "6 GB");
    await h.clearNotices(page);
    await h.rowMenu(page, view, bob, "Reset traffic");
    await panel.screenshot(page, "reset-confirm");
    assert.equal(await h.confirmAction(panel, page), `Reset the traffic of ${bob}?`);
    const reset = await h.lastNotice(page);
    assert.equal(reset.kind, "success");
    assert.match(reset.message, new RegExp(`^Traffic successfully reset for '${bob}'\\.`));
    assert.equal(await h.text(page, `${h.entry(view, bob)} .user-traffic-used`), "0 B");
    assert.deepEqual(h.userRow(panel, bob, ["download_bytes", "upload_bytes"]),
      { download_bytes: 0, upload_bytes: 0 });

    // Devices: newest first, to the minute; remove one.
    await h.rowMenu(page, view, alice, "Devices");
    await h.shownModal(page, "devices-modal");
    await page.waitForFunction((u) => document.getElementById("devices-modal").dataset.loaded === u,
      {}, alice);
    assert.equal(await h.text(page, "#devices-count"), "2 of 3 devices");
    const devices = await page.$$eval("#devices-list .device", (items) => items.map((i) => i.textContent));
    assert.equal(devices.length, 2);
    assert.match(devices[0], /ThinkPad.*Android 14 · ID hw-laptop.*last seen 2025-03-02 18:30/);
    assert.match(devices[1], /First seen 2025-03-01 09:07 ·/);
    await panel.expectInViewport(page, "#devices-modal .modal-content");
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "devices");
    await page.click("#devices-list .device:last-child .device-remove");
    await page.waitForSelector("#devices-result.alert-success", { visible: true });
    assert.equal(await h.text(page, "#devices-result"), "Device removed.");
    await page.waitForFunction(() => document.querySelectorAll("#devices-list .device").length === 1);
    assert.deepEqual(panel.sql("SELECT hwid FROM user_hwid WHERE user_id = ?", [aliceId]).rows, [["hw-laptop"]]);
    await page.click("#devices-modal .modal-footer [data-bs-dismiss=modal]");
    await h.hiddenModal(page, "devices-modal");

    // Delete, after the confirmation naming the user.
    await h.clearNotices(page);
    await h.rowMenu(page, view, carol, "Delete");
    assert.equal(await h.confirmAction(panel, page), `Delete ${carol}?`);
    assert.deepEqual(await h.lastNotice(page), { kind: "success", message: `User '${carol}' deleted.` });
    assert.equal(await page.$(h.entry(view, carol)), null);
    assert.equal(h.userRow(panel, carol, ["id"]), null);
    assert.ok(!(await h.listed(page, view)).includes(carol));
    await page.waitForFunction((n) => document.getElementById("stat-total").textContent === n,
      {}, String(own - 1));
    assert.match(await page.$eval("#list-showing", (e) => e.textContent), new RegExp(`^Showing 1–${own - 1} of ${own - 1}$`));
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "after");
  });
});
