// The controls of each user row and card: the enable switch, traffic reset, certificate
// revocation and delete (each confirmed first; after each the list is read again), and what the
// other scripts of the page share through window.UserRows: finding a user's row and card,
// bringing them up to date from a user record, replacing or removing them, reading the list
// again, and short notices of what an action did.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const list = $("#user-list");
  if (!list) return;

  // ---- Each entry's controls ----

  // The controls come once with the page (#user-actions-template); every row and card brought in
  // has an empty holder for them, filled here, the switch on while it carries no disable reason.
  const actionsTemplate = $("#user-actions-template");

  // An account that is on but cannot connect (data-held: its time has run out, its data is used
  // up): its switch's words and colour say so, and its tip what lifts it.
  const HELD = {
    expired: ["Enabled, expired", "Enabled, but its time has run out: renew the user so that it can connect."],
    limited: ["Enabled, no data left",
      "Enabled, but its data is used up: reset its traffic or raise its limit so that it can connect."],
  };

  function showSwitch(entry) {
    const toggle = entry && $(".user-toggle", entry);
    if (!toggle) return;
    toggle.checked = !entry.dataset.disableReason;
    const held = toggle.checked ? HELD[entry.dataset.held] : null;
    // Its words say the state it is in: an off switch reads "Disabled".
    const [words, tip] = held || (toggle.checked ? ["Enabled", "Enabled"] : ["Disabled", "Disabled"]);
    toggle.classList.toggle("user-toggle-held", Boolean(held));
    const label = toggle.closest("label");
    if (!label) return;
    label.title = tip;
    for (const span of $$("span", label)) span.textContent = words;
  }

  function fillActions(root) {
    if (!actionsTemplate) return;
    for (const holder of $$(".user-actions", root)) {
      if (holder.firstElementChild) continue;
      holder.append(actionsTemplate.content.cloneNode(true));
      showSwitch(holder.closest(".user-row, .user-card"));
    }
  }

  // The phone view's cards come as empty .user-card holders carrying the user's name; each is
  // built here from the user's row among `rows` in the frame of #user-card-template: the row's
  // data, its name and notes, and a copy of each row cell that a [data-from] place names.
  const cardTemplate = $("#user-card-template");

  function fillCards(cards, rows) {
    if (!cardTemplate) return;
    for (const card of $$(".user-card", cards)) {
      if (card.firstElementChild) continue;
      const row = $$("tr.user-row", rows).find((r) => r.dataset.username === card.dataset.username);
      if (!row) continue;
      Object.assign(card.dataset, row.dataset);
      const frame = cardTemplate.content.cloneNode(true);
      $(".user-card-name", frame).textContent = row.dataset.username;
      const notes = $(".user-notes", row);
      const notesPlace = $(".user-card-notes", frame);
      if (notes) notesPlace.textContent = notes.textContent;
      else notesPlace.remove();
      for (const place of $$("[data-from]", frame)) {
        const cell = $(`.${place.dataset.from}`, row);
        if (cell) place.append(...[...cell.childNodes].map((n) => n.cloneNode(true)));
        place.removeAttribute("data-from");
      }
      const holder = $(".user-actions", frame);
      holder.dataset.username = row.dataset.username;
      card.append(frame);
    }
  }

  // Builds the cards and fills every entry's controls under `root`, the rows read from `rows`
  // (the same root unless the rows stand apart).
  function fillEntries(root, rows = root) {
    fillCards(root, rows);
    fillActions(root);
  }
  fillEntries(list);

  // ---- Figures as the server writes them ----

  const UNITS = ["B", "KB", "MB", "GB"];
  const TB = 1099511627776;
  const TB_FROM = 1073741824000;

  function trimZeros(text) {
    return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
  }

  // Two decimals, an exact tie going to the even digit as the server's formatting does.
  function twoDecimals(value) {
    const scaled = value * 100;
    if (!Number.isInteger(scaled) && Number.isInteger(scaled * 2)) {
      const down = Math.floor(scaled);
      return trimZeros(((down % 2 === 0 ? down : down + 1) / 100).toFixed(2));
    }
    return trimZeros(value.toFixed(2));
  }

  function formatBytes(bytes) {
    let value = Number(bytes) || 0;
    if (value === 0) return "0 B";
    if (value >= TB_FROM) return `${twoDecimals(value / TB)} TB`;
    let unit = 0;
    while (value >= 1024 && unit < 3) {
      value /= 1024;
      unit += 1;
    }
    if (unit > 0) return `${twoDecimals(value)} ${UNITS[unit]}`;
    const whole = Math.trunc(value);
    return whole === 0 ? "0 B" : `${whole} B`;
  }

  // An amount in the unit a limit is set in ("MB" exactly, else "GB"), as the server writes it:
  // "6144 MB", "0.5 GB", "< 0.01 GB" for a little that the decimals would show as nothing.
  function formatIn(bytes, unit) {
    const name = unit === "MB" ? "MB" : "GB";
    const shown = twoDecimals((Number(bytes) || 0) / (name === "MB" ? 1048576 : 1073741824));
    return Number(bytes) > 0 && shown === "0" ? `< 0.01 ${name}` : `${shown} ${name}`;
  }

  // A user's traffic and its limit, both in the limit's unit; with no limit (none, 0 or below)
  // the traffic in its own unit and "Unlimited". `unit` is the limit's, empty with no limit.
  function trafficFigures(total, limit, unit) {
    const amount = Number(limit);
    if (!(typeof limit === "number" && amount > 0)) {
      return { used: formatBytes(total), limit: "Unlimited", unit: "" };
    }
    const name = unit === "MB" ? "MB" : "GB";
    return { used: formatIn(total, name), limit: `${twoDecimals(amount)} ${name}`, unit: name };
  }

  // ---- Rows and cards ----

  function entries(username) {
    return $$(".user-row, .user-card", list).filter((e) => e.dataset.username === username);
  }

  // The words of a user held by its sub-admin (reseller), by the hold's reason, as the rows
  // write them.
  const RESELLER_HOLD = {
    SUB_ADMIN_NO_BALANCE: "Reseller out of credit",
    SUB_ADMIN_QUOTA: "Reseller quota used up",
    SUB_ADMIN_EXPIRED: "Reseller expired",
    SUB_ADMIN_DISABLED: "Reseller switched off",
    SUB_ADMIN_LIMIT: "Over reseller's user limit",
  };

  function badge(record) {
    if (record.is_expired) return ["secondary", "Expired"];
    if (record.is_data_limited) return ["warning", "Limit reached"];
    const held = Object.hasOwn(RESELLER_HOLD, record.disable_reason ?? "") ? RESELLER_HOLD[record.disable_reason] : null;
    if (held) return ["danger", held];
    if (record.is_active) return ["success", "Active"];
    return ["danger", "Disabled"];
  }

  function setText(root, selector, text) {
    const e = $(selector, root);
    if (e) e.textContent = text;
  }

  // The live connection count of an entry, in its text and on its badge (whose colour follows
  // data-active).
  function showActive(e, active) {
    setText(e, ".user-connections-active", String(active));
    const live = $(".user-live", e);
    if (live) live.dataset.active = String(active);
  }

  // The days of a flexible user still waiting for its first connection (its period has not
  // started, whatever date is stored), else 0.
  function waitingDays(record) {
    const days = Number(record.pending_activation_days);
    return record.activation_type === "flexible_days" && !record.first_connection_at &&
      Number.isInteger(days) && days > 0 ? days : 0;
  }

  // The expiry cell's text of a record, as the rows write it; null for a date the page's
  // calendar writes otherwise (the server's Jalali text).
  function expiryText(record) {
    const days = waitingDays(record);
    if (days) return `${days} ${days === 1 ? "day" : "days"} from the first connection`;
    if (record.expiry_date && record.expiry_date !== "Unlimited") {
      return document.body.dataset.calendar === "jalali" ? null : record.expiry_date;
    }
    return "Unlimited";
  }

  // Brings a user's row and card up to date from a user record (the toggle's, the reset's and
  // the renewal's replies, the live channel's user_full_update).
  function applyRecord(record) {
    if (!record || typeof record.username !== "string") return;
    const [kind, label] = badge(record);
    const active = record.active ?? record.active_connections ?? 0;
    const total = record.total_traffic ??
      (Number(record.download_bytes) || 0) + (Number(record.upload_bytes) || 0);
    for (const e of entries(record.username)) {
      const status = $(".user-status", e);
      if (status) {
        const span = document.createElement("span");
        span.className = `badge text-bg-${kind}`;
        span.textContent = label;
        status.replaceChildren(span);
      }
      showActive(e, active);
      setText(e, ".user-connections-max", String(record.max_clients ?? ""));
      const used = $(".user-traffic-used", e);
      if (used) {
        // A record without its limit keeps the unit the entry shows.
        const figures = "data_limit" in record
          ? trafficFigures(total, record.data_limit, record.data_limit_unit)
          : { used: used.dataset.unit ? formatIn(total, used.dataset.unit) : formatBytes(total) };
        used.textContent = figures.used;
        if (figures.limit !== undefined) {
          used.dataset.unit = figures.unit;
          setText(e, ".user-traffic-limit", figures.limit);
        }
      }
      const expiry = expiryText(record);
      if (expiry !== null) setText(e, ".user-expiry", expiry);
      e.dataset.disableReason = record.disable_reason || "";
      e.dataset.held = record.is_expired ? "expired" : record.is_data_limited ? "limited" : "";
      showSwitch(e);
    }
  }

  // The live connection count of one entry of /get_online_status.
  function applyOnline(item) {
    if (!item || typeof item.username !== "string") return;
    for (const e of entries(item.username)) {
      showActive(e, item.active ?? 0);
      if (item.max !== undefined) setText(e, ".user-connections-max", String(item.max ?? ""));
    }
  }

  function flash(e, cls) {
    e.classList.add(cls);
    setTimeout(() => e.classList.remove(cls), 2500);
  }

  // Puts a user's freshly rendered row and card ({desktop, mobile}) in place of the old ones.
  function replaceRow(username, html) {
    const holder = document.createElement("tbody");
    holder.innerHTML = (html && html.desktop) || "";
    fillActions(holder);
    const row = $("tr.user-row", holder);
    const cardHolder = document.createElement("div");
    cardHolder.innerHTML = (html && html.mobile) || "";
    fillEntries(cardHolder, holder);
    const card = $(".user-card", cardHolder);
    for (const e of entries(username)) {
      const fresh = e.matches("tr") ? row : card;
      if (!fresh) continue;
      e.replaceWith(fresh);
      flash(fresh, fresh.matches("tr") ? "table-success" : "border-success");
    }
  }

  // The heading's count of users, "1 user" or "N users".
  function showTotal(total) {
    const count = $("#total-users-count");
    if (!count) return;
    const n = Math.max(0, Number(total) || 0);
    count.textContent = String(n);
    const noun = $("#total-users-noun");
    if (noun) noun.textContent = n === 1 ? "user" : "users";
  }

  function removeUser(username) {
    const gone = entries(username);
    if (gone.length === 0) return;
    gone.forEach((e) => e.remove());
    const count = $("#total-users-count");
    if (count) showTotal(Number(count.textContent) - 1);
    const showing = $("#list-showing");
    if (showing && Number(showing.dataset.total) > 0) {
      const first = Number(showing.dataset.first);
      const last = Number(showing.dataset.last) - 1;
      const total = Number(showing.dataset.total) - 1;
      Object.assign(showing.dataset, { last: String(last), total: String(total) });
      showing.textContent = last >= first && first > 0 ? `Showing ${first}–${last} of ${total}` : `Showing 0 of ${total}`;
    }
    if (!$(".user-row", list)) markEmpty();
  }

  // The empty list's line in the table and among the cards.
  function markEmpty() {
    $("#user-rows").insertAdjacentHTML("beforeend", '<tr class="list-empty"><td colspan="7" ' +
      'class="text-center text-body-secondary py-4">No users to show.</td></tr>');
    $("#user-cards").insertAdjacentHTML("beforeend", '<div class="list-empty card card-body ' +
      'text-center text-body-secondary">No users to show.</div>');
  }

  // ---- Notices and confirmation ----

  function notify(kind, message) {
    const box = $("#action-toasts");
    if (!box) return;
    const toast = document.createElement("div");
    toast.className = `toast align-items-center text-bg-${kind} border-0`;
    const lasting = kind === "danger" || kind === "warning";
    toast.setAttribute("role", lasting ? "alert" : "status");
    const row = document.createElement("div");
    row.className = "d-flex";
    const body = document.createElement("div");
    body.className = "toast-body text-break";
    body.textContent = message;
    const close = document.createElement("button");
    close.type = "button";
    close.className = `btn-close ${kind === "warning" ? "" : "btn-close-white "}me-2 m-auto`;
    close.setAttribute("data-bs-dismiss", "toast");
    close.setAttribute("aria-label", "Close");
    row.append(body, close);
    toast.append(row);
    box.append(toast);
    toast.addEventListener("hidden.bs.toast", () => toast.remove());
    bootstrap.Toast.getOrCreateInstance(toast, { delay: lasting ? 8000 : 4000 }).show();
  }

  // Asks in the confirmation dialog; true when the person confirmed.
  function confirm({ title, text, action }) {
    const modal = $("#confirm-modal");
    $("#confirm-title", modal).textContent = title;
    $("#confirm-body", modal).textContent = text;
    const yes = $("#confirm-yes", modal);
    yes.textContent = action;
    return new Promise((resolve) => {
      let answer = false;
      const dialog = bootstrap.Modal.getOrCreateInstance(modal);
      const onYes = () => {
        answer = true;
        dialog.hide();
      };
      yes.addEventListener("click", onYes, { once: true });
      modal.addEventListener("hidden.bs.modal", () => {
        yes.removeEventListener("click", onYes);
        resolve(answer);
      }, { once: true });
      dialog.show();
    });
  }

  // What went wrong with a reply, in words for the person.
  function failure(reply) {
    const body = reply && reply.body;
    if (body && typeof body === "object" && (body.message || body.error)) {
      return body.message || body.error;
    }
    if (!reply || reply.status === 0) {
      return "The panel could not be reached. Check the connection and try again.";
    }
    if (reply.url && new URL(reply.url).pathname.endsWith("/login")) {
      return "Your session has ended. Reload the page and sign in again.";
    }
    return `The panel refused the action (status ${reply.status}).`;
  }

  function succeeded(reply) {
    return reply && reply.ok && reply.body && typeof reply.body === "object" && reply.body.success;
  }

  // A success that left a part undone: the reply lists what failed beside what was done.
  function partly(reply) {
    return succeeded(reply) && Array.isArray(reply.body.warnings) && reply.body.warnings.length > 0;
  }

  // The notice of a done action: its own words when `partly`, as a warning with the reply's
  // message, which says what was done and what failed.
  function notifyDone(reply, text) {
    if (partly(reply)) notify("warning", reply.body.message);
    else notify("success", text);
  }

  async function send(call) {
    try {
      return await call();
    } catch {
      return { ok: false, status: 0, body: null };
    }
  }

  // GETs a panel route as JSON; the reply as send() gives it.
  function getJson(url) {
    return send(async () => {
      const r = await Panel.request(url, { headers: { Accept: "application/json" } });
      return { ok: r.ok, status: r.status, url: r.url, body: await Panel.replyBody(r) };
    });
  }

  const enc = encodeURIComponent;

  // Tells the page's figures that users changed.
  function changed() {
    document.dispatchEvent(new Event("users-changed"));
  }

  // The URL of a per-user route: its base (from the list's data-*-url or a fixed path) and the
  // user's name as one path segment.
  function userUrl(base, username, ...rest) {
    return [base.replace(/\/$/, ""), enc(username), ...rest.map((p) => enc(String(p)))].join("/");
  }

  // Reads the list again after an action, whatever its reply said: the rows, the pager and the
  // figures then show what the server holds (a failed reply may come after a change was made).
  // The entries of `marked` users are highlighted. Only where the list cannot be loaded again
  // is `apply` (the reply's record put in place) run instead.
  async function refresh({ marked = [], apply = null } = {}) {
    changed();
    if (window.UserListLoader) {
      await window.UserListLoader.reload();
    } else {
      if (apply) apply();
      list.removeAttribute("aria-busy");
    }
    for (const name of marked) {
      for (const e of entries(name)) flash(e, e.matches("tr") ? "table-success" : "border-success");
    }
  }

  // The list is busy from an action's request until it has been read again.
  function busy() {
    list.setAttribute("aria-busy", "true");
  }

  // ---- The row controls ----

  async function toggle(input, username) {
    const wanted = input.checked;
    input.disabled = true;
    busy();
    const reply = await send(() => Panel.postJson(userUrl("/toggle_user_status", username),
      { isActive: wanted }));
    input.disabled = false;
    if (succeeded(reply)) {
      await refresh({ apply: () => applyRecord(reply.body.status) });
      // Switched on but still held back: the reply says by what, and what lifts it.
      const record = reply.body.status || {};
      if (wanted && (record.is_expired || record.is_data_limited)) {
        notify("warning", `${username}: ${reply.body.message}`);
      } else {
        notifyDone(reply, `${username} is ${wanted ? "enabled" : "disabled"}.`);
      }
    } else {
      input.checked = !wanted;
      await refresh();
      notify("danger", failure(reply));
    }
  }

  async function resetTraffic(username) {
    const sure = await confirm({
      title: `Reset the traffic of ${username}?`,
      text: "Its download and upload counters go back to zero and its live sessions are ended. " +
        "A user disabled for reaching its data limit is enabled again.",
      action: "Reset traffic",
    });
    if (!sure) return;
    busy();
    const reply = await send(() => Panel.postForm(userUrl("/reset_traffic", username), {}));
    await refresh({ apply: () => succeeded(reply) && applyRecord(reply.body.updated_user_status) });
    if (succeeded(reply)) {
      notifyDone(reply, reply.body.message +
        (reply.body.user_re_enabled ? " The user is enabled." : ""));
    } else {
      notify("danger", failure(reply));
    }
  }

  async function deleteUser(username) {
    const sure = await confirm({
      title: `Delete ${username}?`,
      text: "The user is removed from the main server and every node, together with its " +
        "devices, tickets and history. This cannot be undone.",
      action: "Delete user",
    });
    if (!sure) return;
    busy();
    const reply = await send(() => Panel.postForm(userUrl(list.dataset.deleteUrl, username), {}));
    await refresh({ apply: () => succeeded(reply) && removeUser(username) });
    if (succeeded(reply)) notify("success", reply.body.message);
    else notify("danger", failure(reply));
  }

  async function revokeCertificate(username) {
    const sure = await confirm({
      title: `Revoke the certificate of ${username}?`,
      text: "Its subscription address changes at once and the old one stops working. Its live " +
        "sessions are ended and a new OpenVPN certificate is issued in the background: profiles " +
        "downloaded before stop working and must be downloaded again.",
      action: "Revoke certificate",
    });
    if (!sure) return;
    busy();
    const reply = await send(() => Panel.postForm(userUrl(list.dataset.revokeUrl, username), {}));
    await refresh();
    if (succeeded(reply)) notify("success", `${username}: ${reply.body.message}`);
    else notify("danger", failure(reply));
  }

  function owner(e) {
    const holder = e.closest(".user-actions");
    return holder ? holder.dataset.username : null;
  }

  list.addEventListener("change", (event) => {
    const input = event.target.closest(".user-toggle");
    const username = input && owner(input);
    if (username) toggle(input, username);
  });
  list.addEventListener("click", (event) => {
    const button = event.target.closest(".user-reset, .user-revoke, .user-delete");
    const username = button && owner(button);
    if (!username) return;
    if (button.classList.contains("user-reset")) resetTraffic(username);
    else if (button.classList.contains("user-revoke")) revokeCertificate(username);
    else deleteUser(username);
  });

  // A muted protocol badge tells why (its title) where a keyboard's focus or a tap lands on it,
  // not only under a mouse; a badge drawn anew with its row takes its tip with it.
  if (window.bootstrap && bootstrap.Tooltip) {
    new bootstrap.Tooltip(list, { selector: ".protocol-off", trigger: "hover focus" });
  }

  window.UserRows = { list, entries, fillEntries, applyRecord, applyOnline, replaceRow, removeUser,
    markEmpty, expiryText, formatBytes, formatIn, notify, notifyDone, partly, confirm, failure, succeeded,
    send, getJson, userUrl, owner, changed, busy, refresh, showTotal };
})();
