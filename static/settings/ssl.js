// The domain certificates card of the server settings view. The domains come from
// /api/v1/ssl/domains (added there by POST, deleted by DELETE /api/v1/ssl/domains/<id>), the
// sub-admins of the owner selector from /get_sub_admins_list_internal. "Issue" starts the
// issuance (/api/v1/ssl/issue) and follows /api/v1/ssl/status every second until it ends; the
// HTTPS address the panel answers at after its restarts is then offered. Certificate files on
// the server are adopted through /set_ssl_paths, and /api/v1/ssl/remove takes every domain
// certificate out of service. Everything from the replies is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const card = $("#set-ssl-card");
  if (!card || !window.ServerSettings || !window.UserRows || !window.DomKit) return;
  const { wire, run, say } = window.ServerSettings;
  const { el } = window.DomKit;
  const { succeeded, failure, send, getJson, confirm } = window.UserRows;

  const POLL_MS = 1000;
  const ROLES = {
    main_panel: "Main panel",
    main_sub: "Subscription links",
    reseller_panel: "Sub-admin panel",
    reseller_sub: "Sub-admin subscriptions",
  };
  const STATUS = { issued: "success", error: "danger", pending: "secondary" };
  const role = $("#ssl-role");
  const ownerBox = $("#ssl-owner-box");
  const owner = $("#ssl-owner");
  const pause = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

  // Counts the outcomes told in the card (for those who wait for one).
  function told(key) {
    card.dataset[key] = String(Number(card.dataset[key] || 0) + 1);
  }

  const forReseller = () => role.value.includes("reseller");
  role.addEventListener("change", () => ownerBox.classList.toggle("d-none", !forReseller()));

  async function loadOwners() {
    const reply = await window.ServerSettings.read("/get_sub_admins_list_internal");
    const list = succeeded(reply) && Array.isArray(reply.body.sub_admins) ? reply.body.sub_admins : [];
    owner.replaceChildren(
      el("option", { value: "", text: list.length ? "Choose a sub-admin" : "No sub-admins yet" }),
      ...list.map((s) => el("option", { value: String(s.id), text: String(s.username) })));
  }

  const issuedText = (iso) => (iso ? window.DomKit.serverTime(iso, { zone: true }) : "–");

  // The issue time as a date over its time of day, for the narrow table column.
  function issuedCell(iso) {
    const shown = iso ? window.DomKit.serverTime(iso) : "";
    const [day, time] = shown.split(" ");
    if (!time) return el("td", { class: "small", text: iso ? String(iso) : "–" });
    return el("td", { class: "small" }, el("div", { class: "text-nowrap", text: day }),
      el("div", { class: "text-secondary text-nowrap", text: time }));
  }

  // The domain, free to wrap after each dot only.
  function domainName(d) {
    const name = el("div", { class: "fw-semibold", dir: "ltr" });
    String(d.domain).split(".").forEach((part, i, all) => {
      name.append(part + (i < all.length - 1 ? "." : ""));
      if (i < all.length - 1) name.append(el("wbr"));
    });
    return name;
  }

  function statusBadge(d) {
    const status = String(d.status || "pending");
    return el("span", { class: `badge text-bg-${STATUS[status] || "secondary"}`, text: status });
  }

  function roleText(d) {
    const name = ROLES[d.role] || String(d.role);
    return d.sub_admin_name && d.sub_admin_name !== "None" ? `${name} · ${d.sub_admin_name}` : name;
  }

  function deleteButton(d, classes) {
    const button = el("button", { type: "button", class: classes, text: "Delete",
      "aria-label": `Delete ${d.domain}` });
    button.addEventListener("click", () => removeDomain(d));
    return button;
  }

  function errorLine(d) {
    return d.last_error ? el("div", { class: "small text-danger text-break ssl-error", text: String(d.last_error) }) : null;
  }

  async function loadDomains() {
    const reply = await window.ServerSettings.read("/api/v1/ssl/domains");
    if (!succeeded(reply)) {
      say($("#ssl-list-reply"), "danger", `The domains could not be read: ${failure(reply)}`);
      told("listed");
      return;
    }
    $("#ssl-list-reply").replaceChildren();
    const domains = Array.isArray(reply.body.domains) ? reply.body.domains : [];
    $("#ssl-cert-status").textContent = String(reply.body.cert_status || "");
    $("#ssl-table tbody").replaceChildren(...domains.map((d) => el("tr", {},
      el("td", {}, domainName(d), errorLine(d)),
      el("td", { class: "small", text: roleText(d) }),
      el("td", {}, statusBadge(d)),
      issuedCell(d.last_issued_at),
      el("td", { class: "text-end" }, deleteButton(d, "btn btn-sm btn-outline-danger")))));
    $("#ssl-cards").replaceChildren(...domains.map((d) => el("div", { class: "card ssl-entry" },
      el("div", { class: "card-body py-2" },
        el("div", { class: "d-flex align-items-start justify-content-between gap-2" },
          el("div", { class: "text-break" },
            el("div", { class: "fw-semibold", dir: "ltr", text: String(d.domain) }),
            el("div", { class: "small text-secondary", text: `${roleText(d)} · issued ${issuedText(d.last_issued_at)}` })),
          statusBadge(d)),
        errorLine(d),
        el("div", { class: "mt-2" }, deleteButton(d, "btn btn-sm btn-outline-danger"))))));
    $("#ssl-empty").classList.toggle("d-none", domains.length > 0);
    $("#ssl-table").classList.toggle("d-none", domains.length === 0);
    told("listed");
  }

  async function removeDomain(d) {
    const asked = { title: "Delete the domain", action: "Delete",
      text: `${d.domain} and its certificate files are deleted. The panel keeps serving the certificate it loaded until it next restarts.` };
    if (!(await confirm(asked))) return;
    const reply = await send(() => Panel.sendJson("DELETE", `/api/v1/ssl/domains/${encodeURIComponent(d.id)}`));
    say($("#ssl-list-reply"), succeeded(reply) ? "success" : "danger", succeeded(reply) ? String(reply.body.message) : failure(reply));
    await loadDomains();
    told("deleted");
  }

  const addForm = $("#ssl-add-form");
  wire(addForm, {
    check: () => {
      if (!$("#ssl-domain").value.trim()) return "Domain is required";
      return forReseller() && !owner.value ? "Sub-Admin is required for reseller roles" : "";
    },
    post: () => Panel.postJson("/api/v1/ssl/domains", {
      domain: $("#ssl-domain").value,
      role: role.value,
      sub_admin_id: forReseller() && owner.value ? Number(owner.value) : null,
    }),
    progress: "Adding…",
    done: async () => {
      $("#ssl-domain").value = "";
      await loadDomains();
    },
  });

  // The address the panel answers at after its restart, as a link.
  function offer(place, kind, message, url) {
    say(place, kind, message);
    if (url) {
      place.firstElementChild.append(el("div", { class: "mt-1" },
        el("a", { class: "alert-link ssl-redirect", href: url, dir: "ltr", text: url })));
    }
  }

  const bar = $("#ssl-progress");
  function showProgress(record) {
    const percent = Math.max(0, Math.min(100, Number(record.percent) || 0));
    $("#ssl-progress-box").classList.remove("d-none");
    const inner = bar.firstElementChild;
    const running = record.status === "processing";
    inner.classList.toggle("progress-bar-animated", running);
    inner.classList.toggle("progress-bar-striped", running);
    inner.classList.toggle("bg-danger", record.status === "error");
    inner.classList.toggle("bg-warning", record.status === "partial");
    bar.setAttribute("aria-valuenow", String(percent));
    inner.style.width = `${percent}%`;
    inner.textContent = `${percent}%`;
    // The closing message is told below the bar, not in it.
    $("#ssl-step").textContent = running ? String(record.message || "") : "";
  }

  // Follows the issuance until it ends; its last record.
  async function follow() {
    for (;;) {
      const reply = await getJson("/api/v1/ssl/status");
      if (!reply.ok || !reply.body || typeof reply.body !== "object") return null;
      showProgress(reply.body);
      if (reply.body.status !== "processing") return reply.body;
      await pause(POLL_MS);
    }
  }

  const issue = $("#ssl-issue");
  issue.addEventListener("click", async () => {
    const place = $("#ssl-issue-reply");
    issue.disabled = true;
    card.setAttribute("aria-busy", "true");
    say(place, "info", "Starting the issuance…");
    const reply = await send(() => Panel.postJson("/api/v1/ssl/issue"));
    if (succeeded(reply)) {
      showProgress({ status: "processing", percent: 0, message: "Starting…" });
      const end = await follow();
      if (!end) {
        say(place, "danger", "The progress could not be read.");
      } else if (end.status === "success" || end.status === "partial") {
        offer(place, end.status === "success" ? "success" : "warning",
          `${end.message} When the panel is back, open it over HTTPS:`, end.redirect_url);
      } else {
        say(place, "danger", String(end.message || "The issuance failed."));
      }
      await loadDomains();
    } else {
      say(place, reply.ok ? "warning" : "danger", failure(reply));
    }
    issue.disabled = false;
    card.removeAttribute("aria-busy");
    told("issued");
  });

  wire($("#ssl-paths-form"), {
    check: () => ($("#ssl-cert-path").value && $("#ssl-key-path").value ? "" : "Both certificate and key paths are required"),
    post: () => Panel.postJson("/set_ssl_paths", {
      cert_path: $("#ssl-cert-path").value, key_path: $("#ssl-key-path").value }),
    progress: "Checking and copying the files…",
  });

  const removeForm = $("#ssl-remove-form");
  $("#ssl-remove").addEventListener("click", () => run(removeForm, {
    asked: { title: "Remove all domain certificates", action: "Remove and restart",
      text: "Every domain and its certificate is deleted and the panel restarts. Issued certificates cannot be brought back; they must be issued again." },
    post: () => Panel.postJson("/api/v1/ssl/remove"),
    progress: "Removing…",
    done: async (reply) => {
      await loadDomains();
      offer($(".settings-reply", removeForm), "success",
        `${reply.body.message} When the panel is back, open it at:`, reply.body.redirect_url);
    },
  }));

  // Read with every read of the view's settings.
  window.ServerSettings.addRead(() => Promise.all([loadDomains(), loadOwners()]));
})();
