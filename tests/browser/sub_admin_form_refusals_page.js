// The refusals of the sub-admin forms as the main admin meets them: a bad value in each numeric
// field and in the name of the add dialog and of the edit page is told beside that field, in the
// words of its label, the field marked invalid and described by them, while the dialog stays open
// (or the page stays) with every entry as typed, the bad one too; nothing is stored, no alert
// stands at the page's top, and the counters and cards stay true; an answer that names no field
// (a stale token) stands above the dialog's fields. A corrected post then stores.
// Screenshots: sub_admin_form_refusals-add, -add-credit and -edit, desktop and phone.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const USERS_KIND = "Users at most must be a whole number of users from 0 to 2147483647.";
const NOT_A_PORT = " Port: Port must be a number from 1 to 65535, or empty.";

// Every field of the form that was typed in, by id: its value.
const values = (page, form) => page.$$eval(`#${form} input[id]:not([type=checkbox]), #${form} select, #${form} textarea`,
  (fields) => Object.fromEntries(fields.map((f) => [f.id, f.value])));

// How the form stands after its last answer: the fields marked invalid, each with the words
// shown under it, whether they describe it, and where the focus is; the form's own alert.
const refusalState = (page, form) => page.evaluate((formId) => {
  const root = document.getElementById(formId);
  const marked = [...root.querySelectorAll('[aria-invalid="true"], .is-invalid')].map((field) => {
    const error = document.getElementById(`${field.id}-error`);
    const ids = (field.getAttribute("aria-describedby") || "").split(/\s+/);
    return {
      id: field.id,
      ariaInvalid: field.getAttribute("aria-invalid"),
      styled: field.classList.contains("is-invalid"),
      message: error && error.getClientRects().length ? error.textContent.trim() : "",
      described: Boolean(error) && ids.includes(error.id),
      focused: document.activeElement === field,
      gap: error ? Math.round(error.getBoundingClientRect().top - field.getBoundingClientRect().bottom) : null,
    };
  });
  const alert = root.querySelector(".sa-form-alert");
  return { marked, alert: alert.classList.contains("d-none") ? "" : alert.textContent.trim() };
}, form);

// The page's own flashes at its top.
const topAlerts = (page) => page.$$eval("main > .alert", (a) => a.map((e) => e.textContent.trim()));

// Sends the form with its submit button and waits for its answer to be told.
async function sendRefused(panel, page, form, submit) {
  const before = await page.$eval(`#${form}`, (f) => Number(f.dataset.answers || 0));
  await panel.press(page, `#${submit}`);
  await page.waitForFunction((id, n) => Number(document.getElementById(id).dataset.answers || 0) > n,
    {}, form, before);
}

// The refusal stands beside `id` alone, in `message`, and the form keeps every entry.
async function expectBeside(page, form, id, message, typed, step) {
  const state = await refusalState(page, form);
  assert.deepEqual(state, { marked: [{ id, ariaInvalid: "true", styled: true, message, described: true,
    focused: true, gap: state.marked[0] ? state.marked[0].gap : null }], alert: "" }, step);
  assert.ok(state.marked[0].gap >= 0 && state.marked[0].gap <= 24, `${step}: the words sit under the field`);
  assert.deepEqual(await values(page, form), typed, `${step}: the entries are kept`);
  assert.deepEqual(await topAlerts(page), [], `${step}: no alert at the page's top`);
}

pageTest("sub_admin_form_refusals", async (panel) => {
  fs.mkdirSync(panel.sys("/etc/systemd/system"), { recursive: true });
  fs.writeFileSync(panel.sys("/etc/systemd/system/tarvocore.service"),
    `[Service]\nEnvironment=PANEL_PORT=${panel.port}\n`);
  panel.createSubAdmin({ username: "taken-shop" });
  const count = () => panel.sql("SELECT COUNT(*) FROM sub_admin").rows[0][0];
  const row = (id) => panel.sql("SELECT username, max_users_limit, total_usage_quota_gb, price_per_gb, " +
    "wallet_balance, subscription_port FROM sub_admin WHERE id = ?", [id]).rows[0];

  await panel.eachView(async (page, view) => {
    const v = view.name;
    panel.allowStatus(page, 400, "/add_sub_admin");
    panel.allowStatus(page, 400, "/edit_sub_admin/");
    const editing = panel.createSubAdmin({ username: `edit-${v}`, max_users_limit: 10, total_usage_quota_gb: 50 });
    await panel.signInAsAdmin(page);
    await panel.goto(page, "/sub_admins_management");
    const counters = async () => h.text(page, "#sub-admins-total");
    const cards = () => page.$$eval("#sub-admin-grid .sub-admin-name", (n) => n.map((e) => e.textContent));
    const total = count();
    assert.equal(await counters(), String(total));
    const cardsBefore = await cards();

    // ---- The add dialog ----
    await page.click("#open-add-sub-admin");
    await h.shownModal(page, "add-sub-admin-modal");
    const form = "add-sub-admin-form";
    const name = `fresh-${v}`;
    await h.fill(page, "#sa-add-username", name);
    await h.fill(page, "#sa-add-password", "s3cret pass");
    await h.fill(page, "#sa-add-notes", "Typed before the refusal");
    await h.fill(page, "#sa-add-quota", "12.5");
    const refusedAdd = async (id, bad, message, step) => {
      await h.fill(page, `#${id}`, bad);
      const typed = await values(page, form);
      await sendRefused(panel, page, form, "sa-add-submit");
      await expectBeside(page, form, id, message, typed, step);
      await h.shownModal(page, "add-sub-admin-modal");
      await panel.expectNoStrayText(page, step);
      assert.equal(count(), total, `${step}: nothing stored`);
    };
    // "1e309" was once stored as no limit.
    await refusedAdd("sa-add-max-users", "1e309", USERS_KIND, "users past the double range");
    await panel.expectInViewport(page, "#sa-add-max-users-error", { whole: true });
    await panel.screenshot(page, "add", { fullPage: false });
    // Editing the field takes its refusal away.
    await page.type("#sa-add-max-users", "0");
    assert.deepEqual((await refusalState(page, form)).marked, []);
    await refusedAdd("sa-add-max-users", "-5", USERS_KIND, "users below 0");
    await refusedAdd("sa-add-max-users", "2147483648", USERS_KIND, "users past the column");
    await refusedAdd("sa-add-max-users", "2.5", USERS_KIND, "a fraction of users");
    await h.fill(page, "#sa-add-max-users", "25");
    await refusedAdd("sa-add-quota", "1.234", "Traffic quota (GB) cannot have more than 2 decimal places.",
      "three decimals of quota");
    await refusedAdd("sa-add-quota", "lots", "Traffic quota (GB) must be a positive number (e.g. 10 or 0.5).",
      "a quota in words");
    await h.fill(page, "#sa-add-quota", "12.5");
    await refusedAdd("sa-add-sub-port", "abc", `Error on Subscription${NOT_A_PORT}`, "letters for a port");
    await refusedAdd("sa-add-sub-port", "22", "Error on Subscription Port: Port 22 is reserved system port.",
      "a system port");
    await h.fill(page, "#sa-add-sub-port", v === "desktop" ? "2301" : "2302");
    await refusedAdd("sa-add-panel-port", "99999",
      "Error on Panel Port: Validation error: Port must be between 1 and 65535.", "past the port range");
    await h.fill(page, "#sa-add-panel-port", "");
    await refusedAdd("sa-add-username", "   ", "Username and password are required.", "a name of blanks");
    await refusedAdd("sa-add-username", "taken-shop", "A sub-admin with this username already exists.",
      "a taken name");
    await h.fill(page, "#sa-add-username", name);
    // Pay as you go shows the wallet fields; their refusals stand beside them too.
    await page.select("#sa-add-mode", "credit");
    await refusedAdd("sa-add-price", "-1", "Price per GB must be a number of 0 or more.", "a negative price");
    await h.fill(page, "#sa-add-price", "2500");
    await refusedAdd("sa-add-wallet", "1e309", "Wallet balance must be a number.", "a balance past the range");
    await panel.expectInViewport(page, "#sa-add-wallet-error", { whole: true });
    await panel.screenshot(page, "add-credit", { fullPage: false });
    await h.fill(page, "#sa-add-wallet", "1000");

    // An answer that names no field stands above the fields: here the panel's refusal of a
    // token that is no longer the session's.
    panel.allowStatus(page, 403, "/add_sub_admin");
    const setToken = (value) => page.evaluate((t) => {
      document.querySelector('meta[name="csrf-token"]').content = t;
      document.querySelector("#add-sub-admin-form [name=csrf_token]").value = t;
    }, value);
    const token = await page.$eval('meta[name="csrf-token"]', (m) => m.content);
    await setToken("stale");
    await sendRefused(panel, page, form, "sa-add-submit");
    assert.deepEqual(await refusalState(page, form),
      { marked: [], alert: "CSRF token missing or invalid. Please refresh the page." });
    await panel.expectInViewport(page, "#sa-add-alert");
    await setToken(token);
    assert.equal(count(), total);

    // The counters and cards behind the dialog are what they were.
    assert.equal(await counters(), String(total));
    assert.deepEqual(await cards(), cardsBefore);

    // Corrected, the post stores what was typed, and the list says so.
    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), panel.press(page, "#sa-add-submit")]);
    assert.deepEqual(await topAlerts(page), ["Sub-admin created successfully."]);
    assert.equal(count(), total + 1);
    assert.equal(await counters(), String(total + 1));
    assert.ok((await cards()).includes(name));
    const created = panel.sql("SELECT id FROM sub_admin WHERE username = ?", [name]).rows[0][0];
    assert.deepEqual(row(created), [name, 25, 12.5, 2500, 1000, v === "desktop" ? 2301 : 2302]);
    assert.equal(panel.sql("SELECT notes FROM sub_admin WHERE id = ?", [created]).rows[0][0],
      "Typed before the refusal");

    // ---- The edit page ----
    await panel.goto(page, `/edit_sub_admin/${editing.id}`);
    const edit = "edit-sub-admin-form";
    const stored = row(editing.id);
    const pageUrl = page.url();
    const refusedEdit = async (id, bad, message, step) => {
      await h.fill(page, `#${id}`, bad);
      const typed = await values(page, edit);
      await sendRefused(panel, page, edit, "edit-sub-admin-save");
      await expectBeside(page, edit, id, message, typed, step);
      assert.equal(page.url(), pageUrl, `${step}: the page stays`);
      await panel.expectNoStrayText(page, step);
      assert.deepEqual(row(editing.id), stored, `${step}: nothing stored`);
    };
    await refusedEdit("sa-max-users", "1e309", USERS_KIND, "edit: users past the double range");
    await panel.expectInViewport(page, "#sa-max-users-error", { whole: true });
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "edit", { fullPage: false });
    await refusedEdit("sa-max-users", "-1", USERS_KIND, "edit: users below 0");
    await h.fill(page, "#sa-max-users", "30");
    await refusedEdit("sa-quota", "10.555", "Traffic quota (GB) cannot have more than 2 decimal places.",
      "edit: three decimals of quota");
    await h.fill(page, "#sa-quota", "60");
    await refusedEdit("sa-price", "cheap", "Price per GB must be a number of 0 or more.", "edit: a price in words");
    await h.fill(page, "#sa-price", "1500");
    await refusedEdit("sa-wallet", "nan", "Wallet balance must be a number.", "edit: no number for the balance");
    await h.fill(page, "#sa-wallet", "2000");
    await refusedEdit("sa-sub-port", "nine", `Error on Subscription${NOT_A_PORT}`, "edit: letters for a port");
    await h.fill(page, "#sa-sub-port", "");
    await refusedEdit("sa-username", "taken-shop", "A sub-admin with this username already exists.",
      "edit: a taken name");
    await h.fill(page, "#sa-username", `edited-${v}`);

    await Promise.all([page.waitForNavigation({ waitUntil: "load" }), panel.press(page, "#edit-sub-admin-save")]);
    assert.equal(new URL(page.url()).pathname, "/sub_admins_management");
    assert.deepEqual(await topAlerts(page), ["Sub-admin updated successfully."]);
    assert.deepEqual(row(editing.id), [`edited-${v}`, 30, 60, 1500, 2000, null]);
    assert.ok((await cards()).includes(`edited-${v}`));
    assert.equal(await counters(), String(count()));
  });
});
