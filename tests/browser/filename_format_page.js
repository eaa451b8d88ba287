// The naming of downloaded OpenVPN profiles in the main admin's settings dialog: the stored
// parts read on open (a tag the panel does not know refused on save, a part of another kind kept),
// adding a tag and a piece of text, moving and removing parts with the preview following each
// step, saving, and the saved list read back when the dialog opens again.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const STORED = [
  { type: "tag", value: "username" },
  { type: "static", value: "_" },
  { type: "tag", value: "server_name" },
  { type: "note", value: "kept", by: "hand" },
  { type: "tag", value: "country" },
];

const card = "#filename-format-setting";
const parts = (page) => page.$$eval(`${card} .filename-part`, (items) => items.map((li) => {
  const input = li.querySelector(".filename-part-text");
  return `${li.querySelector(".filename-part-kind").textContent}:` +
    (input ? input.value : li.querySelector(".flex-grow-1").textContent);
}));
const preview = (page) => h.text(page, "#filename-format-preview");

async function openEditor(page) {
  await h.openSettings(page);
  await page.waitForSelector(`${card}[data-loaded="true"]`);
  await page.$eval(card, (e) => e.scrollIntoView({ block: "start", behavior: "instant" }));
}

async function saveFormat(page) {
  await page.evaluate(() => document.getElementById("filename-format-reply").replaceChildren());
  await page.click("#filename-format-save");
  await page.waitForSelector("#filename-format-reply .alert-success, #filename-format-reply .alert-danger");
  return h.text(page, "#filename-format-reply");
}

pageTest("filename_format", async (panel) => {
  const settingsFile = panel.sys("/root/settings.json");
  const settings = () => JSON.parse(fs.readFileSync(settingsFile, "utf8"));

  await panel.eachView(async (page) => {
    fs.writeFileSync(settingsFile, JSON.stringify({ ...settings(), ovpn_filename_format: STORED }));
    await panel.signInAsAdmin(page);
    await openEditor(page);
    assert.deepEqual(await parts(page), ["Tag:Username", "Text:_", "Tag:Server Name",
      "Other:Kept as stored; names leave it out.", "Tag:country (unknown: remove it to save)"]);
    assert.equal(await preview(page), "sara_Berlin.ovpn");
    assert.match(await h.text(page, "#filename-format-sample"), /sara on Berlin, port 1194\/udp/);
    await panel.expectNoOverflow(page);

    // The unknown tag is refused and nothing is stored.
    panel.allowStatus(page, 400, "/api/v1/save_filename_format");
    assert.equal(await saveFormat(page), "Invalid tag: country");
    assert.deepEqual(settings().ovpn_filename_format, STORED);
    await page.click(`${card} .filename-part:nth-child(5) .filename-part-remove`);

    // A port tag, then a piece of text moved in front of it; the preview follows each step and
    // leaves the characters a file name cannot hold out.
    await page.click(`${card} .filename-add[data-value="port"]`);
    assert.equal(await preview(page), "sara_Berlin1194.ovpn");
    await page.click(`${card} .filename-add[data-type="static"]`);
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains("filename-part-text")), true,
      "the new text is ready for typing");
    await page.keyboard.type(" - :");
    assert.equal(await preview(page), "sara_Berlin1194 - .ovpn");
    await page.click(`${card} .filename-part:nth-child(6) .filename-part-move[data-step="-1"]`);
    assert.equal(await preview(page), "sara_Berlin - 1194.ovpn");
    // The first part moved down twice with the focus kept on its button, then the "_" removed.
    await page.click(`${card} .filename-part:nth-child(1) .filename-part-move[data-step="1"]`);
    await page.keyboard.press("Enter");
    assert.equal(await preview(page), "_Berlinsara - 1194.ovpn");
    assert.equal(await page.$eval(`${card} .filename-part:nth-child(1) .filename-part-move[data-step="-1"]`,
      (b) => b.disabled), true, "the first part cannot move up");
    await page.click(`${card} .filename-part:nth-child(1) .filename-part-remove`);
    assert.equal(await preview(page), "Berlinsara - 1194.ovpn");
    await page.click(`${card} .filename-part:nth-child(1) .filename-part-move[data-step="1"]`);
    assert.equal(await preview(page), "saraBerlin - 1194.ovpn");
    const wanted = [
      { type: "tag", value: "username" }, { type: "tag", value: "server_name" },
      { type: "note", value: "kept", by: "hand" }, { type: "static", value: " - :" },
      { type: "tag", value: "port" },
    ];
    await panel.screenshot(page, "editor", { fullPage: false });

    assert.equal(await saveFormat(page), "Filename format saved!");
    assert.deepEqual(settings().ovpn_filename_format, wanted);

    // Opened again: the saved list, not the edits of before.
    await page.click("#settings-modal .btn-close");
    await h.hiddenModal(page, "settings-modal");
    await openEditor(page);
    assert.deepEqual(await parts(page), ["Tag:Username", "Tag:Server Name",
      "Other:Kept as stored; names leave it out.", "Text: - :", "Tag:Port"]);
    assert.equal(await preview(page), "saraBerlin - 1194.ovpn");
    assert.equal(await h.text(page, "#filename-format-reply"), "");

    // Every part removed: profiles are named after the user.
    for (let n = 5; n > 0; n -= 1) await page.click(`${card} .filename-part:nth-child(1) .filename-part-remove`);
    await page.waitForSelector("#filename-format-empty", { visible: true });
    assert.equal(await preview(page), "sara.ovpn");
    assert.equal(await saveFormat(page), "Filename format saved!");
    assert.deepEqual(settings().ovpn_filename_format, []);
    await panel.expectNoOverflow(page);
    await panel.screenshot(page, "empty", { fullPage: false });
    await page.click("#settings-modal .btn-close");
    await h.hiddenModal(page, "settings-modal");
  });
});
