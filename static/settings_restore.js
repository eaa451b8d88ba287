// The restore card of the server settings view. The chosen archive goes to the check route
// (restore_check under the admin path), which answers the engines and whether this panel has
// users; the restore then starts with its one-time token and the replace choice
// (restore_execute), confirmed first, and is followed through /api/v1/tools/restore_status
// every second until it ends, with what it brought over. Everything from the replies is put in
// as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-restore-card");
  if (!card || !window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { say } = window.ServerSettings;
  const { el } = window.DomKit;
  const { succeeded, failure, send, getJson, confirm } = window.UserRows;

  const POLL_MS = 1000;
  const file = $("#restore-file");
  const checkForm = $("#restore-check-form");
  const plan = $("#restore-plan");
  const start = $("#restore-start");
  const replace = $("#restore-replace");
  const bar = $("#restore-progress");
  let token = null;
  let hasUsers = true;
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Counts the outcomes told in the card (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  const ENGINES = { sqlite: "SQLite", postgres: "PostgreSQL" };
  const engineName = (engine) => ENGINES[engine] || "not named in the archive";

  function modeNote() {
    if (!hasUsers) return "This panel has no users yet: everything in the backup is added.";
    return replace.checked
      ? "Records with the same names (sub-admins, users, nodes, ports…) take the backup's values; the rest is added."
      : "Only what this panel does not have yet is added; its own records stay as they are.";
  }

  function showPlan(reply) {
    token = reply.token;
    hasUsers = reply.has_users === true;
    $("#restore-backup-engine").textContent = engineName(reply.backup_engine);
    $("#restore-live-engine").textContent = engineName(reply.live_engine);
    $("#restore-has-users").textContent = hasUsers ? "yes" : "none yet";
    $("#restore-mismatch").classList.toggle("d-none", reply.mismatch !== true);
    $("#restore-replace-box").classList.toggle("d-none", !hasUsers);
    replace.checked = false;
    $("#restore-mode-note").textContent = modeNote();
    plan.classList.remove("d-none");
    start.disabled = false;
  }

  replace.addEventListener("change", () => { $("#restore-mode-note").textContent = modeNote(); });

  checkForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const place = $("#restore-check-reply");
    plan.classList.add("d-none");
    $("#restore-summary").classList.add("d-none");
    token = null;
    if (!file.files.length) {
      say(place, "warning", "Choose a backup archive first.");
      told("checked");
      return;
    }
    const fields = new FormData();
    fields.append("backup_file", file.files[0], file.files[0].name);
    $("#restore-check").disabled = true;
    say(place, "info", "Uploading and checking the archive…");
    const reply = await send(() => Panel.postForm(card.dataset.checkUrl, fields));
    $("#restore-check").disabled = false;
    if (succeeded(reply)) {
      place.replaceChildren();
      showPlan(reply.body);
    } else {
      say(place, "danger", failure(reply));
    }
    told("checked");
  });

  function showProgress(record) {
    const percent = Math.max(0, Math.min(100, Number(record.progress) || 0));
    const inner = bar.firstElementChild;
    $("#restore-progress-box").classList.remove("d-none");
    inner.classList.toggle("bg-danger", Boolean(record.error));
    inner.classList.toggle("progress-bar-animated", !record.completed);
    inner.classList.toggle("progress-bar-striped", !record.completed);
    bar.setAttribute("aria-valuenow", String(percent));
    inner.style.width = `${percent}%`;
    inner.textContent = `${percent}%`;
    $("#restore-step").textContent = String(record.current_step || "");
  }

  const TABLES = {
    sub_admin: "Sub-admins", node: "Nodes", wireguard_instance: "WireGuard instances",
    tunnel_profile: "Tunnels", port_protocol: "OpenVPN ports", ssl_domain: "SSL domains",
    singbox_inbound: "sing-box inbounds", user: "Users", sub_admin_api_key: "Sub-admin API keys",
    sub_admin_daily_usage: "Sub-admins' daily usage", user_log: "User log entries",
    sub_admin_log: "Sub-admin log entries", ticket: "Tickets", ticket_reply: "Ticket replies",
    user_hwid: "Devices", debug_snapshot: "Diagnostics snapshots",
    wireguard_server_association: "WireGuard server links", port_server_association: "OpenVPN port server links",
    singbox_server_association: "sing-box server links", routing_node: "Router outbounds",
    routing_group: "Router load balancers", routing_rule: "Router rules", routing_mapping: "Router inbound targets",
    routing_range_mapping: "Router address-range targets", routing_relay: "Relays", routing_relay_tunnel: "Relay tunnels",
    routing_traffic_total: "Router traffic totals",
  };
  const MODES = {
    new_server: "Restored onto a panel without users: everything was added.",
    replace: "Records with the same names were replaced by the backup's.",
    existing_server: "Only what this panel did not have was added.",
  };

  // The database counters by table, in the order the merge gave them; tables where nothing
  // happened are left out.
  function tableCounts(database) {
    const rows = new Map();
    for (const [key, value] of Object.entries(database || {})) {
      const match = /^(.+)_(added|replaced|skipped)$/.exec(key);
      if (!match || typeof value !== "number") continue;
      if (!rows.has(match[1])) rows.set(match[1], { added: 0, replaced: 0, skipped: 0 });
      rows.get(match[1])[match[2]] = value;
    }
    return [...rows].filter(([, c]) => c.added || c.replaced || c.skipped);
  }

  function showSummary(summary) {
    const box = $("#restore-summary");
    const files = (summary && summary.files) || {};
    const database = (summary && summary.database) || {};
    const parts = [MODES[summary && summary.mode] || ""];
    parts.push(`Files: ${Number(files.copied) || 0} copied, ${Number(files.merged) || 0} merged, ${Number(files.skipped) || 0} kept as they were.`);
    $("#restore-summary-files").textContent = parts.filter(Boolean).join(" ");
    const counts = tableCounts(database);
    const body = $("#restore-summary-table tbody");
    const cards = $("#restore-summary-cards");
    body.replaceChildren();
    cards.replaceChildren();
    if (!counts.length) {
      body.append(el("tr", {}, el("td", { colspan: "4", class: "text-secondary", text: "No database records were brought over." })));
      cards.append(el("div", { class: "small text-secondary", text: "No database records were brought over." }));
    }
    for (const [table, c] of counts) {
      const name = TABLES[table] || table;
      body.append(el("tr", {}, el("td", { text: name }),
        el("td", { class: "text-end", text: String(c.added) }),
        el("td", { class: "text-end", text: String(c.replaced) }),
        el("td", { class: "text-end", text: String(c.skipped) })));
      cards.append(el("div", { class: "border rounded p-2 small" },
        el("div", { class: "fw-semibold", text: name }),
        el("div", { class: "text-secondary", text: `${c.added} added · ${c.replaced} replaced · ${c.skipped} skipped` })));
    }
    const notes = [];
    if (Array.isArray(database.staging_read_failures) && database.staging_read_failures.length) {
      notes.push(`Could not be read from the backup: ${database.staging_read_failures.join(", ")}.`);
    }
    for (const warning of Array.isArray(database.warnings) ? database.warnings : []) notes.push(String(warning));
    const warnings = $("#restore-warnings");
    warnings.replaceChildren(...notes.map((text) => el("div", { text })));
    warnings.classList.toggle("d-none", !notes.length);
    box.classList.remove("d-none");
  }

  // Follows the running restore until it ends; the panel restarts a moment later.
  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/tools/restore_status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") {
        say($("#restore-reply"), "danger", failure(reply));
        return;
      }
      const record = reply.body;
      showProgress(record);
      if (!record.running && record.completed) {
        if (record.error) {
          say($("#restore-reply"), "danger", `The restore failed: ${record.error}`);
        } else {
          say($("#restore-reply"), "success", "The restore is complete. The panel restarts now; sign in again if it asks.");
          showSummary(record.summary);
        }
        return;
      }
      await pause(POLL_MS);
    }
  }

  start.addEventListener("click", async () => {
    if (!token) return;
    const replacing = hasUsers && replace.checked;
    const asked = {
      title: "Start the restore",
      text: replacing
        ? "The VPN services stop while the backup is applied, and records with the same names take the backup's values. The panel restarts at the end."
        : "The VPN services stop while the backup is applied. The panel restarts at the end.",
      action: "Restore now",
    };
    if (!(await confirm(asked))) return;
    start.disabled = true;
    card.setAttribute("aria-busy", "true");
    say($("#restore-reply"), "info", "Starting the restore…");
    const reply = await send(() => Panel.postJson(card.dataset.executeUrl, { token, replace_existing: replacing }));
    if (succeeded(reply)) {
      token = null;
      plan.classList.add("d-none");
      file.value = "";
      showProgress({ running: true, progress: 0, current_step: "Starting..." });
      await follow();
    } else {
      say($("#restore-reply"), "danger", failure(reply));
      start.disabled = false;
    }
    card.removeAttribute("aria-busy");
    told("restores");
  });

  // A restore already under way (the page was opened again) is followed from the start.
  (async () => {
    const reply = await getJson("/api/v1/tools/restore_status");
    if (reply.ok && reply.body && reply.body.running) {
      start.disabled = true;
      await follow();
    }
  })();
})();
