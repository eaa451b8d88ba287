// The services dialog of one node, through its agent: the load figures and the service report
// of /api/v1/nodes/<id>/services_status, one unit started, stopped or restarted
// (service_control), and the unit's last log lines (service_logs, 10 to 500 of them).
// The agent's own words and details are shown as they come, as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#node-services-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { call, onControl } = window.NodeList;
  const { failure, succeeded } = window.UserRows;
  const unitReply = $("#node-unit-reply");
  const logs = $("#node-logs");
  let nodeId = null;

  const base = () => `/api/v1/nodes/${encodeURIComponent(nodeId)}`;

  function alertBox(place, kind, text, details) {
    place.replaceChildren(el("div", { class: `alert alert-${kind} py-2 mb-0 text-break`, role: kind === "danger" ? "alert" : null },
      el("div", { text }),
      details ? el("div", { class: "small font-monospace mt-1 node-reply-details", dir: "ltr", text: details }) : null));
  }

  // A load figure: a bar for a percentage, else the value as text.
  function figure(label, value) {
    const number = typeof value === "number" ? value : Number.NaN;
    const shown = value === null || value === undefined ? "–" : Number.isFinite(number) ? `${number}%` : String(value);
    return el("div", { class: "col-4" },
      el("div", { class: "small text-body-secondary", text: label }),
      el("div", { class: "fs-5 fw-semibold node-figure", "data-figure": label.toLowerCase(), text: shown }),
      Number.isFinite(number) ? el("div", { class: "progress", role: "progressbar", "aria-label": label,
        "aria-valuenow": String(number), "aria-valuemin": "0", "aria-valuemax": "100", style: "height: 4px" },
      el("div", { class: `progress-bar${number >= 90 ? " bg-danger" : number >= 70 ? " bg-warning" : ""}`,
        style: `width: ${Math.min(100, Math.max(0, number))}%` })) : null);
  }

  // One part of the report (services, OpenVPN ports, WireGuard), folded, as indented JSON.
  function part(label, value) {
    const isEmpty = value === null || value === undefined ||
      (typeof value === "object" && Object.keys(value).length === 0);
    return el("details", { class: "border rounded bg-body px-2 py-1 mb-2 node-status-part" },
      el("summary", { class: "small fw-semibold", text: isEmpty ? `${label} (nothing reported)` : label }),
      el("pre", { class: "small mb-1 mt-1 text-break node-status-json", dir: "ltr", tabindex: "0", text: JSON.stringify(value, null, 2) }));
  }

  async function readStatus() {
    const id = nodeId;
    const reply = $("#node-status-reply");
    alertBox(reply, "info", "Asking the node's agent…");
    $("#node-status-load").replaceChildren();
    $("#node-status-parts").replaceChildren();
    const answer = await call("GET", `${base()}/services_status`);
    if (id !== nodeId) return;
    modal.dataset.statusRead = "1";
    if (!succeeded(answer)) {
      alertBox(reply, "danger", failure(answer), answer.body && answer.body.details);
      return;
    }
    reply.replaceChildren();
    const body = answer.body;
    $("#node-status-load").replaceChildren(figure("CPU", body.cpu), figure("RAM", body.ram), figure("Disk", body.disk));
    $("#node-status-parts").replaceChildren(part("Services", body.services),
      part("OpenVPN ports", body.openvpn_ports), part("WireGuard", body.wireguard));
  }

  function busy(on) {
    for (const b of $$(".node-unit-action, #node-log-read", modal)) b.disabled = on;
    if (on) modal.dataset.busy = "1";
    else delete modal.dataset.busy;
  }

  const unit = () => $("#node-unit").value.trim();

  async function control(action) {
    if (!unit()) {
      alertBox(unitReply, "danger", "Name the unit first.");
      return;
    }
    busy(true);
    const doing = { start: "Starting", stop: "Stopping", restart: "Restarting" }[action];
    alertBox(unitReply, "info", `${doing} ${unit()}…`);
    const answer = await call("POST", `${base()}/service_control`, { unit: unit(), action });
    busy(false);
    const body = answer.body && typeof answer.body === "object" ? answer.body : {};
    if (succeeded(answer)) alertBox(unitReply, "success", body.message || `${unit()}: ${action} done.`, body.details);
    else alertBox(unitReply, "danger", body.message || failure(answer) || `${unit()}: ${action} failed.`, body.details);
  }

  async function readLogs() {
    if (!unit()) {
      alertBox(unitReply, "danger", "Name the unit first.");
      return;
    }
    const lines = $("#node-log-lines").value.trim() || "200";
    busy(true);
    alertBox(unitReply, "info", `Reading the logs of ${unit()}…`);
    const query = new URLSearchParams({ unit: unit(), lines });
    const answer = await call("GET", `${base()}/service_logs?${query}`);
    busy(false);
    const body = answer.body && typeof answer.body === "object" ? answer.body : {};
    if (typeof body.lines === "number") $("#node-log-lines").value = String(body.lines);
    if (succeeded(answer)) {
      unitReply.replaceChildren(el("div", { class: "small text-body-secondary",
        text: `The last ${body.lines} lines of ${body.unit}:` }));
    } else {
      alertBox(unitReply, "danger", body.message || failure(answer) || "The logs could not be read.", body.details);
    }
    logs.textContent = typeof body.logs === "string" && body.logs ? body.logs : "(no log lines)";
    logs.classList.toggle("d-none", !succeeded(answer) && !body.logs);
    modal.dataset.logsRead = String(Number(modal.dataset.logsRead || 0) + 1);
    if (succeeded(answer)) logs.scrollTop = logs.scrollHeight;
  }

  function open(node) {
    nodeId = node.id;
    delete modal.dataset.statusRead;
    $("#node-services-title").textContent = `Services of ${node.name}`;
    $("#node-services-summary").textContent = `Agent at ${node.ip_address}:7506`;
    unitReply.replaceChildren();
    logs.textContent = "";
    logs.classList.add("d-none");
    busy(false);
    bootstrap.Modal.getOrCreateInstance(modal).show();
    readStatus();
  }

  onControl("node-services", open);
  $("#node-status-reload").addEventListener("click", () => readStatus());
  for (const b of $$(".node-unit-action", modal)) b.addEventListener("click", () => control(b.dataset.action));
  $("#node-log-read").addEventListener("click", () => readLogs());
})();
