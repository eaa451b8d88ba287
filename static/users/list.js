// The user-list page's add-user dialog, which posts with the page's CSRF token, shows the reply,
// reads the list again with the new users marked and follows a bulk's progress on the live
// channel.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

  // ---- The add-user dialog ----

  const dialog = {};

  function show(elements, visible) {
    for (const e of elements) e.classList.toggle("d-none", !visible);
  }

  function syncSections() {
    const bulk = dialog.bulk.checked;
    show($$(".add-single", dialog.form), !bulk);
    show($$(".add-bulk", dialog.form), bulk);
    const flexible = $("#add-flexible", dialog.form).checked;
    show($$(".add-fixed", dialog.form), !flexible);
    show($$(".add-flexible", dialog.form), flexible);
    for (const box of $$(".add-protocol[data-password]", dialog.form)) {
      show([$(`#add-${box.dataset.password}-box`, dialog.form)], box.checked);
    }
    dialog.submit.textContent = bulk ? "Create users" : "Create user";
  }

  // Fills a picker from its route; it stays hidden when the route is absent, refuses, or offers
  // nothing.
  async function fillPicker(picker) {
    const kind = picker.dataset.list;
    const read = await UserPickers.read(picker.dataset.source, kind);
    if (kind === "inbounds") {
      dialog.inbounds = read;
      offerSingbox();
    }
    UserPickers.render(picker, (read || []).map((item) => ({
      value: UserPickers.value(kind, item), label: UserPickers.label(kind, item) })));
  }

  // sing-box is offered only with an active inbound to put the user on; without one its switch
  // is off and says why. A list that could not be read leaves it as offered.
  function offerSingbox() {
    const box = $("#add-enable_singbox", dialog.form);
    if (!box) return;
    const none = Array.isArray(dialog.inbounds) && dialog.inbounds.length === 0;
    box.disabled = none;
    if (none) box.checked = false;
    const why = $("#add-singbox-none", dialog.form);
    if (why) why.classList.toggle("d-none", !none);
  }

  function result(kind, text) {
    const box = dialog.result;
    box.className = `alert mt-3 mb-0 alert-${kind}`;
    box.textContent = text;
    // On a phone the dialog's end is below the fold.
    box.scrollIntoView({ block: "nearest" });
  }

  // A refusal that concerns one field is told beside it: the field marked invalid, the message
  // under it (and read with it), until the field is edited.
  function fieldError(field, text) {
    const message = $(`#${field.id}-error`, dialog.form);
    field.classList.add("is-invalid");
    field.setAttribute("aria-invalid", "true");
    field.setAttribute("aria-describedby", `${message.id} ${field.id}-rule`);
    message.textContent = text;
    field.focus();
  }

  function clearFieldError(field) {
    if (!field.classList.contains("is-invalid")) return;
    field.classList.remove("is-invalid");
    field.removeAttribute("aria-invalid");
    field.setAttribute("aria-describedby", `${field.id}-rule`);
    $(`#${field.id}-error`, dialog.form).textContent = "";
  }

  function clearFieldErrors() {
    for (const field of $$(".is-invalid", dialog.form)) clearFieldError(field);
  }

  // The field a refusal of the server speaks of: the name, or in a bulk the names' prefix.
  function refusedField(message, bulk) {
    if (!bulk && /^Username\b/.test(message)) return $("#add-username", dialog.form);
    if (bulk && /^Prefix\b/.test(message)) return $("#add-bulk-prefix", dialog.form);
    return null;
  }

  // ---- Progress of a bulk creation ----

  function progress(current, total) {
    dialog.progressShown = Math.max(dialog.progressShown || 0, current);
    const shown = Math.min(dialog.progressShown, total);
    $("#bulk-progress-text").textContent = `${shown} of ${total}`;
    const bar = $("#bulk-progress-bar");
    bar.style.width = total > 0 ? `${Math.round((shown * 100) / total)}%` : "0%";
    if (shown >= total) bar.classList.remove("progress-bar-animated");
    $("#bulk-progress-label").textContent = shown >= total ? "Done" : "Creating users…";
  }

  function startProgress(total) {
    dialog.progressShown = 0;
    dialog.expected = total;
    $("#bulk-progress-bar").classList.add("progress-bar-animated");
    $("#bulk-progress").classList.remove("d-none");
    progress(0, total);
    $("#bulk-progress").scrollIntoView({ block: "nearest" });
  }

  // The page's one live channel; the other scripts of the page listen on Panel.live.
  function connectLive() {
    if (typeof io !== "function") return;
    const socket = io({ transports: ["websocket", "polling"] });
    Panel.live = socket;
    socket.on("connect", () => {
      // Joined once the channel has taken the join (its acknowledgement).
      socket.emit("join_admin_room", {}, () => { document.body.dataset.live = "joined"; });
    });
    socket.on("bulk_progress", (data) => {
      if (!dialog.running || !data) return;
      const total = Number(data.total);
      const current = Number(data.current);
      if (Number.isFinite(total) && Number.isFinite(current)) progress(current, total);
    });
  }

  // ---- New rows ----

  // The names of the created users, in the reply's rows.
  function createdNames(html) {
    const holder = document.createElement("tbody");
    holder.innerHTML = (html && html.desktop) || "";
    return $$("tr.user-row", holder).map((row) => row.dataset.username);
  }

  // The list read again from its first page (the filters and the order kept), the new users'
  // entries marked; false when the list shows another owner's users.
  async function showCreated(names) {
    const list = $("#user-list");
    UserRows.changed();
    if (!list || list.dataset.ownView !== "1") return false;
    await UserListLoader.load(1);
    for (const name of names) {
      for (const e of UserRows.entries(name)) {
        e.classList.add(e.matches("tr") ? "table-success" : "border-success");
      }
    }
    return true;
  }

  // What the dialog says of a success: a single user given another name than the one asked for
  // is told with the name it got.
  function createdMessage(body, names, asked) {
    if (names.length === 1 && asked && names[0] !== asked) {
      return `User '${names[0]}' created: the name '${asked}' was already taken.`;
    }
    return body.message;
  }

  async function submit(event) {
    event.preventDefault();
    if (dialog.running) return;
    const form = dialog.form;
    const bulk = dialog.bulk.checked;
    clearFieldErrors();
    if (!bulk && !$("#add-username", form).value) {
      dialog.result.classList.add("d-none");
      fieldError($("#add-username", form), "Enter a username.");
      return;
    }
    dialog.running = true;
    dialog.submit.disabled = true;
    dialog.result.classList.add("d-none");
    if (bulk) startProgress(Number($("#add-user-count", form).value) || 0);
    else $("#bulk-progress").classList.add("d-none");
    const data = new FormData(form);
    // Sections that are hidden do not speak for the user.
    if (bulk) data.delete("username");
    else {
      data.delete("user_count");
      data.delete("bulk_prefix");
    }
    if (data.has("use_flexible_days")) data.delete("expiry_date");
    else data.delete("pending_activation_days_form");
    let reply;
    try {
      reply = await Panel.postForm(form.getAttribute("action"), data);
    } catch {
      reply = { ok: false, status: 0, body: null };
    }
    const body = reply.body;
    if (body && typeof body === "object" && body.success) {
      if (bulk) progress(dialog.expected, dialog.expected);
      const names = createdNames(body.new_users_html);
      const message = createdMessage(body, names, bulk ? "" : data.get("username"));
      const shown = await showCreated(names);
      const text = shown ? message : `${message} Choose your own users to see them.`;
      // What could not be done once the users were stored (a node they could not be given to
      // now, a step that failed) is told with the success.
      const warnings = Array.isArray(body.warnings) ? body.warnings.filter((w) => typeof w === "string") : [];
      const told = warnings.map((w) => (/[.!?]$/.test(w) ? w : `${w}.`));
      result(warnings.length ? "warning" : "success", [text, ...told].join(" "));
      // Closed, the dialog hands the focus to the first new user's entry.
      dialog.created = shown ? names[0] : null;
      // Ready for the next one from the defaults, in the same mode: nothing of this user's limits
      // or notes is carried on.
      form.reset();
      dialog.bulk.checked = bulk;
      offerSingbox();
      syncSections();
    } else if (body && typeof body === "object" && body.message) {
      $("#bulk-progress").classList.add("d-none");
      const text = body.reason ? `${body.message} ${body.reason}` : body.message;
      const field = refusedField(body.message, bulk);
      if (field) fieldError(field, text);
      else result("danger", text);
    } else {
      $("#bulk-progress").classList.add("d-none");
      result("danger", reply.status === 0
        ? "The panel could not be reached. Check the connection and try again."
        : "Your session has ended. Reload the page and sign in again.");
    }
    dialog.running = false;
    dialog.submit.disabled = false;
    // The focus stays in the dialog: on the field a refusal names, else on its button again.
    if (!dialog.form.contains(document.activeElement) && dialog.submit.getClientRects().length) {
      dialog.submit.focus();
    }
  }

  function setUpDialog() {
    dialog.form = $("#add-user-form");
    if (!dialog.form) return;
    dialog.bulk = $("#add-is-bulk", dialog.form);
    dialog.submit = $("#add-user-submit", dialog.form);
    dialog.result = $("#add-user-result", dialog.form);
    dialog.form.addEventListener("change", syncSections);
    dialog.form.addEventListener("submit", submit);
    // A refusal speaks of what was sent: once the admin changes a field, it no longer holds.
    dialog.form.addEventListener("input", (event) => {
      if (event.target.classList && event.target.classList.contains("is-invalid")) {
        clearFieldError(event.target);
      }
      const box = dialog.result;
      if (dialog.running || box.classList.contains("d-none")) return;
      if (box.classList.contains("alert-danger") || box.classList.contains("alert-warning")) {
        box.classList.add("d-none");
      }
    });
    syncSections();
    const modal = $("#add-user-modal");
    // The pickers are read when the dialog is first opened, and again after the choices changed
    // (an instance created, switched or deleted in this page).
    document.addEventListener("server-choices-changed", () => { dialog.pickersRead = false; });
    // Opened anew, the dialog starts from its defaults: nothing of the last user is carried on.
    modal.addEventListener("show.bs.modal", () => {
      if (!dialog.running) {
        dialog.form.reset();
        clearFieldErrors();
        dialog.created = null;
        dialog.result.classList.add("d-none");
        $("#bulk-progress").classList.add("d-none");
        offerSingbox();
        syncSections();
      }
      if (dialog.pickersRead) return;
      dialog.pickersRead = true;
      // Counted on the form once every picker has its answer (for those who wait for them).
      Promise.allSettled($$(".add-picker", dialog.form).map(fillPicker)).then(() => {
        dialog.form.dataset.pickersRead = String(Number(dialog.form.dataset.pickersRead || 0) + 1);
      });
    });
    modal.addEventListener("shown.bs.modal", () => {
      const first = dialog.bulk.checked ? "#add-user-count" : "#add-username";
      $(first, dialog.form).focus();
    });
    // After a creation the focus goes to the new user's entry (its first control) in the list.
    modal.panelReturnFocus = null;
    modal.addEventListener("hide.bs.modal", () => {
      const name = dialog.created;
      modal.panelReturnFocus = name ? () => UserRows.entries(name)
        .map((e) => $("button, input, a[href], [tabindex='0']", e))
        .find((c) => c && c.getClientRects().length) : null;
    });
    modal.addEventListener("hidden.bs.modal", () => {
      if (dialog.running) return;
      dialog.result.classList.add("d-none");
      $("#bulk-progress").classList.add("d-none");
    });
    connectLive();
  }

  setUpDialog();
})();
