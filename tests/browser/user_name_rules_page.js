// The add-user dialog tells the rule for user names that the server applies: the name field's
// length and placeholder, and the bulk prefix's, agree with what the server creates and
// refuses; each refused name or prefix is refused with the reason of the rule it breaks, in the
// dialog, on a desktop and a phone, for the main admin and for a reseller; the longest name the
// field takes is really created, and one user's failure is told as that one user's.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest, limit } = require("./harness");
const { makeOpenVpnServer } = require("./openvpn_server");
const h = require("./user_list_helpers");

const LENGTH = "Username must be at most 64 characters.";
const CHARS = "Username must contain only English letters, numbers, underscore and hyphen.";
const HYPHEN = "Username must not start with a hyphen.";

// A name, the reason it is refused for.
const REFUSED_NAMES = [
  ["a".repeat(65), LENGTH],
  ["b".repeat(80), LENGTH],
  ["c".repeat(81), LENGTH],
  ["with.dot", CHARS],
  ["with space", CHARS],
  ["naïve", CHARS],
  ["at@sign", CHARS],
  ["-lead", HYPHEN],
  ["-", HYPHEN],
];
const REFUSED_PREFIXES = [
  ["p".repeat(62), "Prefix is too long: with its numbers the names would be longer than 64 characters."],
  ["p.q", "Prefix must contain only English letters, numbers, underscore and hyphen."],
  ["-p", "Prefix must not start with a hyphen."],
];

async function openDialog(page) {
  await h.listSettled(page);
  await page.click("#add-user-button");
  await h.shownModal(page, "add-user-modal");
}

// Puts `value` in the field as it is (a script may pass the field's own limit) and sends the
// dialog; the result it shows: { kind: "field", message } for a refusal told beside the field
// (marked invalid), else the result box's alert kind and message.
async function send(page, selector, value) {
  await page.$eval(selector, (e, v) => { e.value = v; e.dispatchEvent(new Event("input", { bubbles: true })); },
    value);
  await page.click("#add-user-submit");
  await page.waitForSelector(`#add-user-result:not(.d-none), ${selector}.is-invalid`,
    { visible: true, timeout: limit(120000) });
  await page.waitForSelector("#add-user-submit:not([disabled])");
  return page.$eval(selector, (field) => {
    if (field.classList.contains("is-invalid")) {
      return { kind: "field", message: document.getElementById(`${field.id}-error`).textContent.trim() };
    }
    const e = document.getElementById("add-user-result");
    return { kind: [...e.classList].find((c) => c.startsWith("alert-")), message: e.textContent.trim() };
  });
}

const userCount = (panel) => panel.sql('SELECT COUNT(*) FROM "user"').rows[0][0];

// The field's limit and placeholder, and the refusals of every rule, as `who` sees them.
async function rulesHold(panel, page, view, who) {
  await openDialog(page);
  const field = await page.$eval("#add-username", (e) => ({ max: e.maxLength, placeholder: e.placeholder,
    help: e.getAttribute("aria-describedby") && document.getElementById(e.getAttribute("aria-describedby")).textContent }));
  assert.equal(field.max, 64, "the field takes what the server creates");
  assert.match(field.placeholder, /\b64\b/, "the placeholder says the limit");
  assert.match(field.placeholder, /letters, digits, _ and -/);
  assert.doesNotMatch(field.placeholder, /\.|dot/, "no dot: the server refuses it");
  assert.match(field.help, /cannot start with a hyphen/);
  // Typing goes no further than the limit.
  await page.type("#add-username", "t".repeat(70));
  assert.equal((await page.$eval("#add-username", (e) => e.value)).length, 64);

  const before = userCount(panel);
  panel.allowStatus(page, 400, "/add_user");
  for (const [name, reason] of REFUSED_NAMES) {
    assert.deepEqual(await send(page, "#add-username", name), { kind: "field", message: reason },
      `${who}: ${name}`);
  }
  await panel.expectInViewport(page, "#add-username-error", { whole: true });
  await panel.screenshot(page, `refused-${who}`, { fullPage: false });

  await page.click("#add-is-bulk");
  await page.waitForSelector("#add-bulk-prefix", { visible: true });
  assert.equal(await page.$eval("#add-bulk-prefix", (e) => e.maxLength), 61, "room for three digits");
  assert.match(await h.text(page, "#add-bulk-prefix + .form-text"), /Letters, digits, _ and -, not starting with a hyphen/);
  await h.fill(page, "#add-user-count", "2");
  for (const [prefix, reason] of REFUSED_PREFIXES) {
    assert.deepEqual(await send(page, "#add-bulk-prefix", prefix), { kind: "field", message: reason },
      `${who}: prefix ${prefix}`);
  }
  assert.equal(userCount(panel), before, "nothing refused is created");
  await page.click("#add-is-bulk");
  await page.waitForSelector("#add-username", { visible: true });
}

pageTest("user_name_rules", async (panel) => {
  makeOpenVpnServer(panel);
  const seller = panel.createSubAdmin({ username: "seller1" });
  // A name at the limit that is taken: a reseller's request for it cannot get a free variant.
  const taken = "z".repeat(64);
  h.addUser(panel, taken, { enable_openvpn: 1 });

  await panel.eachView(async (page, view) => {
    await panel.signInAsAdmin(page);
    await rulesHold(panel, page, view, "admin");
    // The longest name the field takes, with every character the placeholder names, is made.
    const longest = `${"n".repeat(64 - view.name.length - 4)}_-9_${view.name}`;
    assert.equal(longest.length, 64);
    assert.deepEqual(await send(page, "#add-username", longest),
      { kind: "alert-success", message: "1 user(s) created." });
    assert.equal(h.userRow(panel, longest, ["username"]).username, longest);
    // One user whose creation fails is told as one user.
    const script = panel.sys("/root/openvpn.sh");
    fs.renameSync(script, `${script}.away`);
    const failed = await send(page, "#add-username", `failing-${view.name}`);
    fs.renameSync(`${script}.away`, script);
    assert.equal(failed.kind, "alert-danger");
    assert.match(failed.message, /^Failed to create the user\. \S/);
    await panel.screenshot(page, "admin", { fullPage: false });
  });

  await panel.eachView(async (page, view) => {
    await panel.signIn(page, seller.username, seller.password);
    await rulesHold(panel, page, view, "reseller");
    assert.deepEqual(await send(page, "#add-username", taken), { kind: "field", message: "Username exists." });
  });
});
