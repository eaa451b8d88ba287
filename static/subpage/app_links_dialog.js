// The app-download links dialog: each link's own address beside the one it falls back to, from
// get_subpage_app_links; saving sends the whole set, and a refused link is marked in its row.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));
  const modal = $("#app-links-modal");
  if (!modal || !window.Panel) return;
  const form = $("#app-links-form");
  const groups = $("#app-links-groups");
  const loading = $("#app-links-loading");
  const result = $("#app-links-result");
  const save = $("#app-links-save");

  function say(kind, text) {
    result.className = `alert mt-3 mb-0 alert-${kind}`;
    result.textContent = text;
    result.scrollIntoView({ block: "nearest" });
  }

  function quiet() {
    result.className = "alert mt-3 mb-0 d-none";
    for (const input of $$(".app-link-input", form)) input.classList.remove("is-invalid");
  }

  function fill(rows) {
    for (const row of rows) {
      const box = $(`.app-link-row[data-key="${CSS.escape(row.key)}"]`, form);
      if (!box) continue;
      const input = $(".app-link-input", box);
      input.value = row.value;
      const inherited = $(".app-link-inherited", box);
      inherited.textContent = `Otherwise: ${row.inherited}`;
      inherited.title = row.inherited;
    }
  }

  async function load() {
    quiet();
    groups.hidden = true;
    loading.hidden = false;
    loading.textContent = "Loading…";
    const response = await Panel.request(modal.dataset.loadUrl, { headers: { Accept: "application/json" } });
    const body = await Panel.replyBody(response);
    if (!response.ok || typeof body !== "object" || !body.success) {
      loading.textContent = (body && body.message) || "The links could not be loaded.";
      return;
    }
    fill(body.links);
    loading.hidden = true;
    groups.hidden = false;
  }

  modal.addEventListener("show.bs.modal", () => { load(); });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    quiet();
    const links = {};
    for (const input of $$(".app-link-input", form)) links[input.name] = input.value;
    save.disabled = true;
    try {
      const reply = await Panel.postJson(modal.dataset.saveUrl, { links });
      const body = reply.body || {};
      if (reply.ok && body.success) {
        fill(body.links);
        say("success", body.message);
        return;
      }
      if (body.key) {
        const input = $(`#app-link-${CSS.escape(body.key)}`);
        $(`#app-link-${CSS.escape(body.key)}-error`).textContent = body.message;
        input.classList.add("is-invalid");
        input.focus();
        input.scrollIntoView({ block: "center" });
      }
      say("danger", body.message || `Saving failed (${reply.status}).`);
    } finally {
      save.disabled = false;
    }
  });
})();
