// The custom subscription page dialog: the owner's body and script from get_custom_subpage_data
// (the default body when there is none), saved as a form, and a reset after a confirmation
// inside the dialog.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#custom-page-modal");
  if (!modal || !window.Panel) return;
  const form = $("#custom-page-form");
  const bodyBox = $("#custom-page-body");
  const scriptBox = $("#custom-page-script");
  const state = $("#custom-page-state");
  const result = $("#custom-page-result");
  const save = $("#custom-page-save");
  const reset = $("#custom-page-reset");
  const confirmReset = $("#custom-page-confirm-reset");

  function say(kind, text) {
    result.className = `alert mt-3 mb-0 alert-${kind}`;
    result.textContent = text;
    result.scrollIntoView({ block: "nearest" });
  }

  function askReset(asking) {
    confirmReset.classList.toggle("d-none", !asking);
    confirmReset.classList.toggle("d-flex", asking);
    reset.classList.toggle("d-none", asking);
  }

  function showState(customized) {
    state.textContent = customized ? "Customised" : "Default";
    state.className = `badge rounded-pill ${customized ? "text-bg-primary" : "text-bg-secondary"}`;
  }

  async function load() {
    const response = await Panel.request(modal.dataset.loadUrl, { headers: { Accept: "application/json" } });
    const body = await Panel.replyBody(response);
    if (!response.ok || typeof body !== "object" || !body.success) {
      say("danger", (body && body.message) || "The page could not be loaded.");
      return;
    }
    bodyBox.value = body.body_html;
    scriptBox.value = body.custom_script;
    showState(body.is_customized);
  }

  async function send(url, fields, done) {
    save.disabled = true;
    try {
      const reply = await Panel.postForm(url, fields);
      const body = reply.body || {};
      if (reply.ok && body.success) {
        await load();
        say("success", body.message);
        if (done) done();
      } else {
        say("danger", body.message || `The request failed (${reply.status}).`);
      }
    } finally {
      save.disabled = false;
    }
  }

  modal.addEventListener("show.bs.modal", () => {
    result.className = "alert mt-3 mb-0 d-none";
    askReset(false);
    load();
  });

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    send(modal.dataset.saveUrl, { body_html: bodyBox.value, custom_script: scriptBox.value });
  });
  reset.addEventListener("click", () => askReset(true));
  $("#custom-page-reset-no").addEventListener("click", () => askReset(false));
  $("#custom-page-reset-yes").addEventListener("click", () => {
    send(modal.dataset.resetUrl, {}, () => askReset(false));
  });
})();
