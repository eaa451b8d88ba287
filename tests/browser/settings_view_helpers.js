// What the page tests of the server settings view share: opening it from the navigation, and
// the reply a card's form tells after a submit.
"use strict";
const h = require("./user_list_helpers");
const { limit } = require("./harness");

async function openView(page) {
  await page.evaluate(() => { delete document.getElementById("server-settings-view").dataset.loaded; });
  await h.navClick(page, "#open-server-settings");
  await page.waitForSelector("#server-settings-view[data-loaded]", { visible: true });
  await page.waitForFunction(() => !document.querySelector("#panel-menu.collapsing, #panel-menu.show"));
}

// The reply { kind, text } that `form` tells once it has replied more than `before` times.
async function replied(page, form, before) {
  await page.waitForFunction((f, n) => Number(document.querySelector(f).dataset.replied || 0) > n, {}, form, before);
  return page.$eval(`${form} .settings-reply .alert`, (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    text: a.textContent }));
}

// Submits the form (or clicks `button` in it), lets `answer` answer a question; its reply.
async function replyOf(page, form, button = `${form} button[type=submit]`, answer = null) {
  const before = await page.$eval(form, (f) => Number(f.dataset.replied || 0));
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  if (answer) await answer();
  return replied(page, form, before);
}

// Clicks `button` of `card` and waits for the card's counter `key` (a data attribute the card's
// script raises once per outcome) to move; the alert { kind, text } then told in `place`.
async function cardOutcome(page, card, button, key, place) {
  const count = () => page.$eval(card, (c, k) => Number(c.dataset[k] || 0), key);
  const before = await count();
  await page.$eval(button, (b) => b.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(button);
  await page.waitForFunction((c, k, n) => Number(document.querySelector(c).dataset[k] || 0) > n,
    { timeout: limit(180000) }, card, key, before);
  return page.$eval(`${place} .alert`, (a) => ({
    kind: [...a.classList].find((c) => c.startsWith("alert-") && c !== "alert").slice(6),
    text: a.textContent }));
}

module.exports = { openView, replied, replyOf, cardOutcome };
