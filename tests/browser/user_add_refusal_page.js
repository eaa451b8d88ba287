// The add-user dialog's refusal of a name is told beside the Username field, which is marked
// invalid and described by it, and holds only for what was sent: it goes as soon as the name is
// edited, for an empty name and for a taken one alike.
"use strict";
const assert = require("node:assert/strict");
const { pageTest } = require("./harness");
const h = require("./user_list_helpers");

const { PICKER_ROUTES } = h;

// How the Username field stands: marked invalid or not, the message that describes it and where
// it sits under the field, whether the dialog's result box shows, and what has the focus.
const fieldState = (page) => page.evaluate(() => {
  const field = document.getElementById("add-username");
  const described = (field.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean)
    .map((id) => document.getElementById(id));
  const error = document.getElementById("add-username-error");
  const shown = error.getClientRects().length > 0;
  return {
    invalid: field.classList.contains("is-invalid"),
    ariaInvalid: field.getAttribute("aria-invalid"),
    message: shown ? error.textContent.trim() : "",
    describedByMessage: described.includes(error),
    gap: shown ? Math.round(error.getBoundingClientRect().top - field.getBoundingClientRect().bottom) : null,
    result: !document.getElementById("add-user-result").classList.contains("d-none"),
    focused: document.activeElement === field,
  };
});

async function expectRefused(page, message, step) {
  await page.waitForSelector("#add-username.is-invalid");
  const state = await fieldState(page);
  assert.deepEqual({ ...state, gap: state.gap >= 0 && state.gap <= 24 },
    { invalid: true, ariaInvalid: "true", message, describedByMessage: true, gap: true, result: false,
      focused: true }, `${step}: ${JSON.stringify(state)}`);
}

async function expectCleared(page, step) {
  assert.deepEqual(await fieldState(page), { invalid: false, ariaInvalid: null, message: "",
    describedByMessage: false, gap: null, result: false, focused: true }, step);
}

pageTest("user_add_refusal", async (panel) => {
  h.addUser(panel, "taken", { enable_openvpn: 1 });

  await panel.eachView(async (page, view) => {
    for (const route of PICKER_ROUTES) panel.allowStatus(page, 404, route);
    panel.allowStatus(page, 400, "/add_user");
    await panel.signInAsAdmin(page);
    await h.listReady(page);
    await page.click("#add-user-button");
    await h.shownModal(page, "add-user-modal");
    await h.pickersRead(page);
    // Sent empty: the field asks for a name, until the first letter.
    await page.click("#add-user-submit");
    await expectRefused(page, "Enter a username.", "sent empty");
    await page.type("#add-username", "t");
    await expectCleared(page, "the warning goes with the first letter");
    await h.fill(page, "#add-username", "taken");
    await page.click("#add-user-submit");
    await expectRefused(page, "Username exists.", "a taken name");
    await panel.expectInViewport(page, "#add-username-error", { whole: true });
    await panel.screenshot(page, "refused", { fullPage: false });
    await page.type("#add-username", "-2");
    await expectCleared(page, "the refusal goes once the name changes");
    await panel.screenshot(page, "typing", { fullPage: false });
  });
});
