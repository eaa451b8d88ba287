// What the page tests of the main admin's list views share (the WireGuard instances, the
// sing-box inbounds): opening a view or the users from the navigation, a row's control, an
// action's notice and the list read again after it, a dialog's refusal and its closing.
"use strict";
const h = require("./user_list_helpers");

const menuSettled = (page) => page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));

// Opens the view `viewId` through its navigation link, its list read.
async function openView(page, viewId, link) {
  await page.evaluate((id) => { delete document.getElementById(id).dataset.loaded; }, viewId);
  await h.navClick(page, link);
  await page.waitForSelector(`#${viewId}[data-loaded]`, { visible: true });
  await menuSettled(page);
}

async function openUsers(page) {
  await h.navClick(page, "#open-users");
  await page.waitForSelector("#users-view", { visible: true });
  await menuSettled(page);
}

// Clicks the control of class `cls` in the row or card at `at`.
async function clickIn(page, at, cls) {
  await page.$eval(at, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`${at} .${cls}`);
}

// Runs `action`; returns when the view `viewId` has read its list again after it.
async function acted(page, viewId, action) {
  const before = await page.$eval(`#${viewId}`, (e) => Number(e.dataset.acted || 0));
  await action();
  await page.waitForFunction((id, n) => Number(document.getElementById(id).dataset.acted) > n, {}, viewId, before);
}

// The last notice { kind, message }, then no notice left.
async function notice(page) {
  const told = await h.lastNotice(page);
  await h.clearNotices(page);
  return told;
}

// Submits a dialog that refuses; the text told in its `result` box, which is hidden again.
async function submitRefused(page, submit, result) {
  await page.click(submit);
  await page.waitForSelector(`${result}.alert-danger`, { visible: true });
  const said = await h.text(page, result);
  await page.$eval(result, (e) => { e.className = "d-none"; });
  return said;
}

async function closeModal(page, id) {
  await page.click(`#${id} .modal-footer [data-bs-dismiss="modal"]`);
  await h.hiddenModal(page, id);
}

module.exports = { openView, openUsers, clickIn, acted, notice, submitRefused, closeModal };
