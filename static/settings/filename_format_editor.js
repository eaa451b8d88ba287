// The naming of downloaded OpenVPN profiles, in the main admin's settings dialog: the stored
// parts, read afresh each time the dialog opens, edited as a list (add a tag or a piece of text,
// move up and down, remove), a preview of the name a sample download gets, made here by the same
// rules as the panel's own naming, and saving the list whole. Parts the editor does not know are
// kept as they are stored. It starts once every deferred script of the page has run (it uses
// DomKit, which the page loads after the settings dialog).
document.addEventListener("DOMContentLoaded", () => {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#settings-modal");
  const card = $("#filename-format-setting");
  if (!modal || !card || !window.DomKit || !window.Panel) return;
  const { el } = window.DomKit;

  const GET_URL = "/api/v1/get_filename_format";
  const SAVE_URL = "/api/v1/save_filename_format";
  const FORBIDDEN = /[\\/*:?"<>|]/g;
  const SAMPLE = { username: "sara", server_name: "Berlin", port: 1194, protocol: "udp",
    port_display_name: "Office" };

  const loading = $("#filename-format-loading");
  const editor = $("#filename-format-editor");
  const list = $("#filename-format-parts");
  const empty = $("#filename-format-empty");
  const adders = $("#filename-format-add");
  const preview = $("#filename-format-preview");
  const save = $("#filename-format-save");
  const reply = $("#filename-format-reply");

  let parts = [];
  let tags = [];
  let loads = 0;

  const icon = (classes) => el("i", { class: classes, "aria-hidden": "true" });

  function show(kind, text) {
    if (!text) {
      reply.replaceChildren();
      return;
    }
    reply.replaceChildren(el("div", { class: `alert alert-${kind} mb-0 py-2 text-break`, text }));
  }

  // ---- The name, as the panel makes it ----

  // A part value as a name shows it: text as it is, nothing for null.
  function valueText(value) {
    if (typeof value === "string") return value;
    if (value === null || value === undefined) return "";
    if (typeof value === "boolean") return value ? "True" : "False";
    return typeof value === "number" ? String(value) : JSON.stringify(value);
  }

  const isPart = (part) => part !== null && typeof part === "object" && !Array.isArray(part);

  function fileName(format, values) {
    const fallback = "username" in values ? valueText(values.username) : "config";
    if (!Array.isArray(format) || !format.every(isPart)) return `${fallback}.ovpn`;
    let name = "";
    for (const part of format) {
      if (part.type === "tag") {
        if (typeof part.value === "string" && Object.hasOwn(values, part.value)) {
          name += valueText(values[part.value]);
        }
      } else if (part.type === "static") {
        name += valueText(part.value);
      }
    }
    if (!name) name = fallback;
    name = name.replace(FORBIDDEN, "");
    return `${name || "config"}.ovpn`;
  }

  function refreshPreview() {
    preview.textContent = fileName(parts, SAMPLE);
  }

  // ---- The list ----

  const tagLabel = (value) => (tags.find((t) => t.value === value) || {}).name;

  function partBody(part, index) {
    if (part.type === "tag") {
      const label = tagLabel(part.value);
      return [el("span", { class: "badge text-bg-primary filename-part-kind", text: "Tag" }),
        el("span", { class: "flex-grow-1 text-break filename-part-label",
          text: label || `${valueText(part.value)} (unknown: remove it to save)` })];
    }
    if (part.type === "static") {
      const input = el("input", { type: "text", class: "form-control form-control-sm filename-part-text",
        value: valueText(part.value), "aria-label": `Text of part ${index + 1}`, dir: "ltr",
        placeholder: "Text, for example _ or -", autocomplete: "off", spellcheck: "false" });
      input.addEventListener("input", () => {
        part.value = input.value;
        refreshPreview();
      });
      return [el("span", { class: "badge text-bg-secondary filename-part-kind", text: "Text" }),
        el("div", { class: "flex-grow-1" }, input)];
    }
    return [el("span", { class: "badge text-bg-light border filename-part-kind", text: "Other" }),
      el("span", { class: "flex-grow-1 small text-body-secondary text-break",
        text: "Kept as stored; names leave it out." })];
  }

  function moveButton(index, step, iconClass, label) {
    const target = index + step;
    return el("button", { type: "button", class: "btn btn-outline-secondary filename-part-move",
      "data-index": index, "data-step": step, title: label, "aria-label": `${label}: part ${index + 1}`,
      disabled: target < 0 || target >= parts.length }, icon(iconClass));
  }

  function render() {
    list.replaceChildren(...parts.map((part, index) => el("li", {
      class: "list-group-item d-flex align-items-center gap-2 filename-part", "data-type": valueText(part.type),
    }, ...partBody(part, index),
    el("div", { class: "btn-group btn-group-sm flex-shrink-0", role: "group" },
      moveButton(index, -1, "fas fa-arrow-up", "Move up"),
      moveButton(index, 1, "fas fa-arrow-down", "Move down"),
      el("button", { type: "button", class: "btn btn-outline-danger filename-part-remove",
        "data-index": index, title: "Remove", "aria-label": `Remove part ${index + 1}` },
      icon("fas fa-xmark"))))));
    list.classList.toggle("d-none", parts.length === 0);
    empty.classList.toggle("d-none", parts.length !== 0);
    refreshPreview();
  }

  function addButton(text, part) {
    const button = el("button", { type: "button", class: "btn btn-sm btn-outline-primary filename-add",
      "data-type": part.type, "data-value": part.value }, icon("fas fa-plus me-1"), text);
    button.addEventListener("click", () => {
      parts.push({ ...part });
      render();
      show(null);
      if (part.type === "static") $(".filename-part:last-child .filename-part-text", list).focus();
    });
    return button;
  }

  list.addEventListener("click", (event) => {
    const button = event.target.closest(".filename-part-move, .filename-part-remove");
    if (!button) return;
    const index = Number(button.dataset.index);
    if (button.classList.contains("filename-part-remove")) {
      parts.splice(index, 1);
      render();
      show(null);
      return;
    }
    const step = Number(button.dataset.step);
    const target = index + step;
    if (target < 0 || target >= parts.length) return;
    [parts[index], parts[target]] = [parts[target], parts[index]];
    render();
    show(null);
    // The focus follows the part, so that it can be moved on at once.
    const again = list.querySelector(`.filename-part-move[data-index="${target}"][data-step="${step}"]`);
    if (again && !again.disabled) again.focus();
  });

  // ---- Loading and saving ----

  async function load() {
    const mine = ++loads;
    delete card.dataset.loaded;
    loading.classList.remove("d-none");
    editor.classList.add("d-none");
    show(null);
    let answer;
    try {
      const response = await Panel.request(GET_URL, { headers: { Accept: "application/json" } });
      answer = { ok: response.ok, status: response.status, body: await Panel.replyBody(response) };
    } catch {
      answer = { ok: false, status: 0, body: null };
    }
    if (mine !== loads) return;
    loading.classList.add("d-none");
    const body = answer.body;
    if (!answer.ok || !body || typeof body !== "object" || !body.success) {
      show("danger", answer.status === 0
        ? "The panel could not be reached. Close the dialog and try again."
        : `The format could not be read (status ${answer.status}).`);
      card.dataset.loaded = "failed";
      return;
    }
    tags = Array.isArray(body.available_tags) ? body.available_tags : [];
    const stored = body.current_format;
    parts = Array.isArray(stored) ? stored.filter(isPart).map((p) => ({ ...p })) : [];
    adders.replaceChildren(el("span", { class: "small text-body-secondary me-1", text: "Add:" }),
      ...tags.map((tag) => addButton(tag.name, { type: "tag", value: tag.value })),
      addButton("Text", { type: "static", value: "" }));
    render();
    if (!Array.isArray(stored) || parts.length !== stored.length) {
      show("warning", "The stored format is not a list of parts; saving replaces it with the list above.");
    }
    editor.classList.remove("d-none");
    card.dataset.loaded = "true";
  }

  save.addEventListener("click", async () => {
    save.disabled = true;
    show("info", "Saving…");
    let answer;
    try {
      answer = await Panel.postJson(SAVE_URL, { format: parts });
    } catch {
      answer = { ok: false, status: 0, body: null };
    }
    save.disabled = false;
    const body = answer.body;
    if (answer.ok && body && body.success) {
      show("success", body.message);
    } else if (body && typeof body === "object" && body.message) {
      show("danger", body.message);
    } else if (answer.url && new URL(answer.url).pathname.endsWith("/login")) {
      show("danger", "Your session has ended. Sign in again to change this setting.");
    } else {
      show("danger", answer.status === 0
        ? "The panel could not be reached. Check the connection and try again."
        : `The panel refused the change (status ${answer.status}).`);
    }
  });

  $("#filename-format-sample").textContent =
    `Example: user ${SAMPLE.username} on ${SAMPLE.server_name}, port ${SAMPLE.port}/${SAMPLE.protocol} ` +
    `named ${SAMPLE.port_display_name}`;
  modal.addEventListener("show.bs.modal", load);
});
