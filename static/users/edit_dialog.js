// The edit dialog: opened from a row's Edit button, filled from get_user_details_for_edit,
// offering only the protocols the user's owner may hand out and the nodes, instances and
// inbounds within its scope; a save posts the form to edit_user and puts the re-rendered row
// in place, a refusal stays in the dialog; either way the list is read again.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const form = $("#edit-user-form");
  if (!form || !window.UserRows) return;
  const modal = $("#edit-user-modal");
  const list = UserRows.list;
  const submit = $("#edit-user-submit");
  const result = $("#edit-user-result");
  // Reasons the "disabled by hand" switch stands for.
  const MANUAL_REASONS = ["MANUAL_DISABLE", "MANUAL"];
  // The main WireGuard interface has its own switch; a stored entry of it is kept as it is.
  const MAIN_WG = "wg1";
  const state = { username: null, manual: false, running: false };

  function show(selector, visible) {
    for (const e of $$(selector, form)) e.classList.toggle("d-none", !visible);
  }

  function say(kind, text) {
    result.className = `alert mt-3 mb-0 alert-${kind}`;
    result.textContent = text;
    result.scrollIntoView({ block: "nearest" });
  }

  function syncSections() {
    const flexible = $("#edit-flexible").checked;
    show(".edit-fixed", !flexible);
    show(".edit-flexible", flexible);
    for (const box of $$(".edit-protocol input[data-password]", form)) {
      $(`#edit-${box.dataset.password}-box`).classList.toggle("d-none", !box.checked);
    }
  }

  function jsonList(text) {
    try {
      const value = JSON.parse(text || "[]");
      return Array.isArray(value) ? value.map(String) : [];
    } catch {
      return [];
    }
  }

  // The choices of a picker: what is offered, ticked when the user has it, then what the user
  // has that is not offered now (kept ticked, so that a save does not drop it unseen).
  function choices(offered, current, unlistedLabel) {
    const out = offered.map((c) => ({ ...c, checked: current.includes(c.value) }));
    for (const value of current) {
      if (!out.some((c) => c.value === value)) {
        out.push({ value, label: unlistedLabel(value), checked: true });
      }
    }
    return out;
  }

  // The nodes the operator may hand out, from the picker's route (the edit data's list when the
  // route gives none). A node the user is on that is not offered is kept by its name, with why:
  // offline, or outside this account's servers.
  async function fillNodes(allNodes, userNodes, user, username) {
    const picker = $("#edit-pick-nodes");
    const read = await UserPickers.read(picker.dataset.source, "nodes");
    if (state.username !== username) return;
    const current = (user.allowed_nodes || []).map((n) => String(n).trim()).filter(Boolean);
    const offered = (read || allNodes || []).map((n) => ({ value: UserPickers.value("nodes", n),
      label: UserPickers.label("nodes", n) }));
    const unlisted = (id) => {
      const node = (userNodes || []).find((n) => String(n.id) === id);
      if (!node) return `Node ${id} (removed; kept until unticked)`;
      return node.status === "online" ? `${node.name} (not allowed for this account; kept until unticked)`
        : `${node.name} (offline)`;
    };
    UserPickers.render(picker, choices(offered, current, unlisted));
  }

  async function fillFromSource(picker, kind, scope, current, username) {
    let items = await UserPickers.read(picker.dataset.source, kind);
    if (state.username !== username) return;
    items = items || [];
    const every = items;
    if (Array.isArray(scope)) {
      const allowed = scope.map(String);
      items = items.filter((item) => allowed.includes(UserPickers.value(kind, item)));
    }
    const offered = items.map((item) => ({ value: UserPickers.value(kind, item),
      label: UserPickers.label(kind, item) }));
    const kept = current.filter((v) => v === MAIN_WG && kind === "instances");
    const shown = current.filter((v) => !kept.includes(v));
    // A kept choice by the name people gave it, and why it is not offered: outside this
    // account's permissions, or switched off or removed since.
    const unlisted = (v) => {
      const item = every.find((i) => UserPickers.value(kind, i) === v);
      return item ? `${UserPickers.label(kind, item)} (not allowed for this account; kept until unticked)`
        : `${v} (not available now: outside the permissions, switched off or removed; kept until unticked)`;
    };
    UserPickers.render(picker, choices(offered, shown, unlisted));
    for (const value of kept) {
      const hidden = document.createElement("input");
      hidden.type = "hidden";
      hidden.name = picker.dataset.field;
      hidden.value = value;
      $(".picker-choices", picker).append(hidden);
    }
  }

  function fillProtocols(user, allowed) {
    for (const wrap of $$(".edit-protocol", form)) {
      const key = wrap.dataset.key;
      const box = $("input[type=checkbox]", wrap);
      const on = Boolean(user[`enable_${key}`]);
      const mayHave = Boolean(allowed && allowed[key]);
      // Not installed here: offered only to keep what the user already has.
      const visible = mayHave && (wrap.dataset.offered === "1" || on);
      wrap.classList.toggle("d-none", !visible);
      box.checked = visible && on;
      if (box.dataset.password) $(`#edit-${box.dataset.password}`).value = user[box.dataset.password] || "";
    }
  }

  function fill(body, username) {
    const user = body.user;
    $("#edit-max-clients").value = user.max_clients ?? "";
    $("#edit-data-limit").value = user.data_limit ?? "";
    $("#edit-data-limit-unit").value = user.data_limit_unit === "MB" ? "MB" : "GB";
    const used = (Number(user.download_bytes) || 0) + (Number(user.upload_bytes) || 0);
    $("#edit-usage").textContent = `Used so far: ${UserRows.formatBytes(used)}.`;
    $("#edit-flexible").checked = user.activation_type === "flexible_days";
    $("#edit-expiry").value = user.expiry_date || "";
    $("#edit-days").value = user.pending_activation_days ?? "";
    $("#edit-first-connection").textContent = user.first_connection_at
      ? `Counting since ${window.DomKit.serverTime(user.first_connection_at, { zone: true })}.`
      : "The days start at the first connection.";
    $("#edit-reset-activation").checked = false;
    const [entry] = UserRows.entries(username);
    state.manual = MANUAL_REASONS.includes(entry ? entry.dataset.disableReason : "");
    $("#edit-is-disabled").checked = state.manual;
    fillProtocols(user, body.allowed_protocols);
    $("#edit-notes").value = user.notes || "";
    // The expiry in the list's words; a date in the viewer's own calendar as the list shows it.
    const expiry = UserRows.expiryText(user) ??
      (entry ? $(".user-expiry", entry).textContent.trim() : user.expiry_date);
    $("#edit-user-summary").textContent =
      `${user.is_active ? "Active now" : "Not active now"} · Expiry: ${expiry}`;
    const pickers = [
      fillNodes(body.all_nodes, body.user_nodes, user, username),
      fillFromSource($("#edit-pick-wg-instances"), "instances", body.allowed_wg_instances_scope,
        jsonList(user.allowed_wg_instances), username),
      fillFromSource($("#edit-pick-singbox-inbounds"), "inbounds",
        body.allowed_singbox_inbounds_scope, jsonList(user.allowed_singbox_inbounds), username),
    ];
    syncSections();
    return Promise.all(pickers);
  }

  async function open(username) {
    state.username = username;
    form.reset();
    $$(".edit-picker", form).forEach((p) => {
      p.classList.add("d-none");
      $(".picker-choices", p).replaceChildren();
    });
    $("#edit-user-title").textContent = `Edit ${username}`;
    $("#edit-user-summary").textContent = "";
    show("#edit-fields", false);
    $("#edit-loading").classList.remove("d-none");
    result.classList.add("d-none");
    submit.disabled = true;
    bootstrap.Modal.getOrCreateInstance(modal).show();
    let reply;
    try {
      const response = await Panel.request(UserRows.userUrl(list.dataset.detailsUrl, username),
        { headers: { Accept: "application/json" } });
      reply = { ok: response.ok, status: response.status, url: response.url,
        body: await Panel.replyBody(response) };
    } catch {
      reply = { ok: false, status: 0, body: null };
    }
    if (state.username !== username) return;
    $("#edit-loading").classList.add("d-none");
    if (!UserRows.succeeded(reply)) {
      say("danger", UserRows.failure(reply));
      return;
    }
    await fill(reply.body, username);
    if (state.username !== username) return;
    show("#edit-fields", true);
    submit.disabled = false;
    modal.dataset.ready = username;
  }

  async function save(event) {
    event.preventDefault();
    if (state.running || !state.username) return;
    const username = state.username;
    const data = new FormData(form);
    if (data.has("edit_use_flexible_days")) data.delete("expiry_date");
    else data.delete("pending_activation_days");
    // The manual disable goes only when it was changed, so a save never lifts or sets it unseen.
    const manual = $("#edit-is-disabled").checked;
    if (manual !== state.manual) data.set("is_disabled", manual ? "on" : "off");
    state.running = true;
    submit.disabled = true;
    result.classList.add("d-none");
    UserRows.busy();
    const reply = await UserRows.send(() =>
      Panel.postForm(UserRows.userUrl(list.dataset.editUrl, username), data));
    state.running = false;
    submit.disabled = false;
    if (UserRows.succeeded(reply)) {
      const name = reply.body.username || username;
      bootstrap.Modal.getOrCreateInstance(modal).hide();
      await UserRows.refresh({ marked: [name],
        apply: () => UserRows.replaceRow(name, reply.body.updated_html) });
      UserRows.notify(UserRows.partly(reply) ? "warning" : "success", `${username}: ${reply.body.message}`);
    } else {
      say("danger", UserRows.failure(reply));
      await UserRows.refresh();
    }
  }

  form.addEventListener("change", syncSections);
  form.addEventListener("submit", save);
  modal.addEventListener("hidden.bs.modal", () => {
    if (state.running) return;
    state.username = null;
    delete modal.dataset.ready;
  });
  list.addEventListener("click", (event) => {
    const button = event.target.closest(".user-edit");
    const username = button && UserRows.owner(button);
    if (username) open(username);
  });
})();
