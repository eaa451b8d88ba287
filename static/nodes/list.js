// The main admin's Nodes view of the panel page: shown for the address #nodes (the navigation's
// "Nodes", through PanelViews), the list from /get_all_nodes_with_details (with the check times
// of /get_nodes; one node's figures again from /get_node_details) drawn as table rows and
// phone cards, each node's status following the live channel's node_update, and the order moved
// with the rows' up and down buttons, saved whole to update_node_order. Through window.NodeList
// the other node scripts find a row's node, call the node routes (every call carries the CSRF
// token, GETs included) and have the list read again. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const view = $("#nodes-view");
  if (!view || !window.UserRows || !window.DomKit || !window.PanelViews) return;
  const { el, serverTime } = window.DomKit;
  const { formatBytes, notify, failure, succeeded, send } = window.UserRows;

  const rows = $("#node-rows");
  const cards = $("#node-cards");
  const loading = $("#nodes-loading");
  const POLL_MS = 4000;

  // What a status is called, and its badge's colour.
  const STATUS = {
    online: ["success", "Online"],
    offline: ["danger", "Offline"],
    error: ["danger", "Error"],
    deletion_failed: ["danger", "Deletion failed"],
    adding: ["info", "Adding"],
    installing: ["info", "Installing OpenVPN"],
    installing_l2tp: ["info", "Installing L2TP"],
    installing_cisco: ["info", "Installing Cisco"],
    installing_wg1: ["info", "Installing WireGuard"],
    installing_singbox: ["info", "Installing sing-box"],
    installing_agent: ["info", "Installing the agent"],
    copying: ["info", "Copying configuration"],
    configuring: ["info", "Configuring"],
    deleting: ["warning", "Deleting"],
    stopping_svc: ["warning", "Deleting: stopping services"],
    cleaning_files: ["warning", "Deleting: cleaning files"],
    uninstalling: ["warning", "Deleting: uninstalling"],
  };
  const DELETION = ["deleting", "stopping_svc", "cleaning_files", "uninstalling"];
  const isDeleting = (status) => DELETION.includes(status);

  let nodes = [];
  let loaded = false;
  let pollTimer = null;
  let saving = false;

  // ---- Calls ----

  // A node route with the CSRF token on every method; { ok, status, url, body } as UserRows.send.
  function call(method, url, data) {
    return send(async () => {
      const headers = { Accept: "application/json", "X-CSRFToken": Panel.csrfToken() };
      if (data !== undefined) headers["Content-Type"] = "application/json";
      const r = await Panel.request(url, { method, headers,
        body: data === undefined ? undefined : JSON.stringify(data) });
      return { ok: r.ok, status: r.status, url: r.url, body: await Panel.replyBody(r) };
    });
  }

  // A form (an element) posted to a node route; the reply as call().
  function postForm(url, form) {
    return send(() => Panel.postForm(url, form));
  }

  // ---- Drawing ----

  const UNSIGNED_AGENT = "Its agent still speaks the old unsigned protocol; the panel gives it a secret over SSH by itself (Debug and fix tries at once).";

  function statusBadge(node) {
    const status = node.status || "";
    const [kind, label] = STATUS[status] || ["secondary", status || "Unknown"];
    const busy = kind === "info" || kind === "warning";
    return el("span", { class: `badge text-bg-${kind} node-status-badge text-wrap text-start` },
      busy ? el("span", { class: "spinner-border me-1 node-busy-mark", "aria-hidden": "true" }) : null,
      label);
  }

  // Why the last check found the node offline (the agent's error), and why its agent is not
  // upgraded to signed requests, when the panel's try failed.
  function statusReason(node) {
    const reason = typeof node.status_reason === "string" ? node.status_reason : "";
    const tone = node.status === "offline" ? "text-danger" : "text-warning-emphasis";
    return reason ? el("div", { class: `small ${tone} text-break node-status-reason`, text: reason }) : null;
  }

  // The users whose changes the node has not taken yet (it gets them when it answers again), and
  // why the last try did not take.
  function waitingChanges(node) {
    const waiting = node.waiting_changes;
    if (!waiting || !(waiting.count > 0)) return null;
    const names = Array.isArray(waiting.names) ? waiting.names.join(", ") : "";
    const more = waiting.count > (waiting.names || []).length ? ` and ${waiting.count - waiting.names.length} more` : "";
    const users = waiting.count === 1 ? "1 user" : `${waiting.count} users`;
    const why = typeof waiting.why === "string" && waiting.why ? ` Last try: ${waiting.why}` : "";
    return el("div", { class: "small text-warning-emphasis text-break node-waiting-changes",
      text: `Changes of ${users} wait to reach it: ${names}${more}.${why}` });
  }

  // When the status last changed (the node's stored time), and when it was last checked, which
  // the checks do every minute whether or not it changes.
  function statusTimes(node) {
    const when = (value) => serverTime(value, { seconds: true, zone: true });
    const label = (STATUS[node.status || ""] || [null, node.status || "Unknown"])[1];
    const since = node.checked && node.checked !== "Never" ? `${label} since ${when(node.checked)}` : "";
    const checked = node.last_check ? `last checked ${when(node.last_check)}` : "";
    if (!since && !checked) return node.checked === "Never" ? "Not checked yet" : "";
    if (!since) return checked.charAt(0).toUpperCase() + checked.slice(1);
    return checked ? `${since}; ${checked}` : since;
  }

  function statusCell(node) {
    const times = statusTimes(node);
    return el("div", { class: "node-status" }, statusBadge(node), statusReason(node), waitingChanges(node),
      times ? el("div", { class: "small text-body-secondary node-checked", text: times }) : null,
      node.agent_signed === false ? el("div", { class: "small text-warning-emphasis node-agent-unsigned", text: UNSIGNED_AGENT }) : null);
  }

  function accessLines(d) {
    return el("div", { class: "small node-access-figures" },
      el("div", { class: "node-users", text: `Users ${d.user_access_count ?? 0} / ${d.total_main_users ?? 0}` }),
      el("div", { class: "node-sub-admins", text: `Sub-admins ${d.sub_admin_access_count ?? 0} / ${d.total_sub_admins ?? 0}` }),
      el("div", { class: "node-ports text-body-secondary", text: `Extra ports ${d.custom_port_count ?? 0}` }));
  }

  function addressLines(node) {
    return el("div", { class: "small text-body-secondary", dir: "ltr" },
      el("span", { class: "node-ip font-monospace", text: node.ip_address }),
      el("span", { text: node.communication_method === "direct_tcp" ? " · public address"
        : node.wg_ip && node.wg_ip !== "Not Configured" ? ` · tunnel ${node.wg_ip}` : " · no tunnel address yet" }));
  }

  function openvpnText(node) {
    return `${node.openvpn_port}/${String(node.protocol || "").toUpperCase()}`;
  }

  function orderButtons(index) {
    return el("div", { class: "btn-group btn-group-sm node-order", role: "group", "aria-label": "Order" },
      el("button", { type: "button", class: "btn btn-outline-secondary node-up", "aria-label": "Move up",
        title: "Move up", disabled: index === 0 || saving, text: "↑" }),
      el("button", { type: "button", class: "btn btn-outline-secondary node-down", "aria-label": "Move down",
        title: "Move down", disabled: index === nodes.length - 1 || saving, text: "↓" }));
  }

  // The controls of one node, the same in a row and a card; a node whose set-up failed also
  // gets its clean-up.
  function actions(node) {
    const item = (cls, text) => el("li", {}, el("button", { type: "button", class: `dropdown-item ${cls}`, text }));
    return el("div", { class: "node-actions d-flex flex-wrap align-items-center justify-content-end gap-2" },
      node.status === "error" ? el("button", { type: "button", class: "btn btn-sm btn-outline-danger node-cleanup",
        text: "Clean up" }) : null,
      el("button", { type: "button", class: "btn btn-sm btn-outline-primary node-edit", text: "Edit" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-secondary node-services", text: "Services" }),
      el("div", { class: "dropdown" },
        el("button", { type: "button", class: "btn btn-sm btn-outline-secondary dropdown-toggle node-more",
          "data-bs-toggle": "dropdown", "data-bs-popper-config": '{"strategy":"fixed"}', "aria-expanded": "false", text: "More" }),
        el("ul", { class: "dropdown-menu dropdown-menu-end shadow-sm" },
          item("node-access", "Sub-admin access"),
          item("node-tunnels", "Tunnels"),
          item("node-check", "Check status"),
          item("node-diagnose", "Diagnose"),
          item("node-repair", "Debug and fix"),
          item("node-sync", "Mark as synchronised"),
          el("li", {}, el("hr", { class: "dropdown-divider" })),
          item("node-restart", "Restart OpenVPN"),
          item("node-patch", "Update server.conf"),
          item("node-conf", "Edit server.conf"),
          item("node-copy", "Copy the main configuration"),
          item("node-install", "Install OpenVPN"),
          el("li", {}, el("hr", { class: "dropdown-divider" })),
          item("node-reset", "Reset traffic"),
          el("li", {}, el("button", { type: "button", class: "dropdown-item text-danger node-delete", text: "Delete" })))));
  }

  function row(node, index) {
    const d = node.details || {};
    return el("tr", { class: "node-row", "data-node-id": String(node.id), "data-status": node.status || "" },
      el("td", {}, orderButtons(index)),
      el("td", {}, el("div", { class: "fw-semibold text-break node-name", text: node.name }), addressLines(node)),
      el("td", {}, statusCell(node)),
      el("td", { class: "text-nowrap node-traffic", text: formatBytes(d.total_traffic_bytes) }),
      el("td", {}, accessLines(d)),
      el("td", { class: "text-nowrap font-monospace node-openvpn", dir: "ltr", text: openvpnText(node) }),
      el("td", { class: "text-end" }, actions(node)));
  }

  function card(node, index) {
    const d = node.details || {};
    const term = (text) => el("dt", { class: "col-5 fw-normal text-body-secondary", text });
    const value = (cls, child) => el("dd", { class: `col-7 mb-1 ${cls}` }, child);
    return el("div", { class: "card node-card mb-2 shadow-sm", "data-node-id": String(node.id), "data-status": node.status || "" },
      el("div", { class: "card-body p-3" },
        el("div", { class: "d-flex justify-content-between align-items-start gap-2" },
          el("div", { class: "min-w-0" },
            el("h2", { class: "h6 mb-0 text-break node-name", text: node.name }), addressLines(node)),
          orderButtons(index)),
        el("div", { class: "my-2" }, statusCell(node)),
        el("dl", { class: "row small mb-2" },
          term("Traffic"), value("node-traffic", formatBytes(d.total_traffic_bytes)),
          term("Access"), value("", accessLines(d)),
          term("OpenVPN"), value("font-monospace node-openvpn", openvpnText(node))),
        el("div", { class: "pt-2 border-top" }, actions(node))));
  }

  function empty() {
    return [el("tr", { class: "list-empty" }, el("td", { colspan: "7", class: "text-center text-body-secondary py-4",
      text: "No nodes yet. Add one to serve your users from more servers." })),
    el("div", { class: "list-empty card card-body text-center text-body-secondary",
      text: "No nodes yet. Add one to serve your users from more servers." })];
  }

  function summary() {
    $("#nodes-count").textContent = String(nodes.length);
    $("#nodes-online").textContent = String(nodes.filter((n) => n.status === "online").length);
  }

  function draw() {
    if (nodes.length === 0) {
      const [r, c] = empty();
      rows.replaceChildren(r);
      cards.replaceChildren(c);
    } else {
      rows.replaceChildren(...nodes.map(row));
      cards.replaceChildren(...nodes.map(card));
    }
    summary();
  }

  function entries(id) {
    return $$(".node-row, .node-card", view).filter((e) => e.dataset.nodeId === String(id));
  }

  // Draws one node again in place, marked for a moment.
  function redraw(node) {
    const index = nodes.indexOf(node);
    for (const e of entries(node.id)) {
      const fresh = e.matches("tr") ? row(node, index) : card(node, index);
      e.replaceWith(fresh);
      fresh.classList.add(fresh.matches("tr") ? "table-info" : "border-info");
      setTimeout(() => fresh.classList.remove("table-info", "border-info"), 2500);
    }
    summary();
  }

  // ---- Reading ----

  // Nodes being deleted leave the list when they are gone, which no event tells: while one is
  // listed, the list is read again every few seconds.
  function pollWhileDeleting() {
    clearTimeout(pollTimer);
    pollTimer = null;
    if (nodes.some((n) => isDeleting(n.status))) pollTimer = setTimeout(load, POLL_MS);
  }

  async function load() {
    view.setAttribute("aria-busy", "true");
    // The figures come with the details list, the time of each node's last check with the
    // plain one.
    const [reply, plain] = await Promise.all([call("GET", "/get_all_nodes_with_details"),
      call("GET", "/get_nodes")]);
    view.removeAttribute("aria-busy");
    loading.classList.add("d-none");
    if (!succeeded(reply) || !Array.isArray(reply.body.nodes)) {
      $("#nodes-reply").replaceChildren(el("div", { class: "alert alert-danger py-2 text-break", role: "alert",
        text: `The nodes could not be read: ${failure(reply)}` }));
      return false;
    }
    $("#nodes-reply").replaceChildren();
    const plainNodes = succeeded(plain) && Array.isArray(plain.body.nodes) ? plain.body.nodes : [];
    const checked = new Map(plainNodes.map((n) => [n.id, n.last_checked]));
    const signed = new Map(plainNodes.map((n) => [n.id, n.agent_signed]));
    nodes = reply.body.nodes;
    for (const n of nodes) {
      n.checked = checked.get(n.id);
      n.agent_signed = signed.get(n.id);
    }
    loaded = true;
    draw();
    view.dataset.loaded = String(Number(view.dataset.loaded || 0) + 1);
    pollWhileDeleting();
    return true;
  }

  function nodeById(id) {
    return nodes.find((n) => String(n.id) === String(id)) || null;
  }

  function nodeOf(e) {
    const holder = e.closest(".node-row, .node-card");
    return holder ? nodeById(holder.dataset.nodeId) : null;
  }

  // Runs `open(node, button)` when a control of class `cls` in a node's row or card is clicked.
  function onControl(cls, open) {
    view.addEventListener("click", (event) => {
      const button = event.target.closest(`.${cls}`);
      const node = button && nodeOf(button);
      if (node) open(node, button);
    });
  }

  // A dialog's reply place (an .alert element) showing `text` as an alert of `kind`.
  function say(box, kind, text) {
    box.className = `alert alert-${kind} mt-3 mb-0 text-break`;
    box.textContent = text;
  }

  // Sets fields of a listed node and draws it again.
  function update(id, fields) {
    const node = nodeById(id);
    if (!node) return null;
    Object.assign(node, fields);
    redraw(node);
    pollWhileDeleting();
    return node;
  }

  // Reads one node's figures again (after its traffic reset or an access change).
  async function refreshDetails(id) {
    const reply = await call("GET", `/get_node_details/${encodeURIComponent(id)}`);
    if (succeeded(reply) && reply.body.details) update(id, { details: reply.body.details });
    else notify("danger", failure(reply));
    view.dataset.detailsRead = String(Number(view.dataset.detailsRead || 0) + 1);
  }

  // node_update {id, status, name, ip_address}: a listed node follows it; a node the list does
  // not hold yet (just added) is read with the list, unless it is on its way out.
  function onNodeUpdate(data) {
    if (!data || data.id === undefined || !loaded) return;
    const fields = {};
    for (const key of ["status", "name", "ip_address"]) if (key in data) fields[key] = data[key];
    if (update(data.id, fields)) return;
    if (!isDeleting(data.status)) load();
  }

  // ---- Order ----

  async function move(node, step) {
    const from = nodes.indexOf(node);
    const to = from + step;
    if (saving || from < 0 || to < 0 || to >= nodes.length) return;
    const before = nodes.slice();
    nodes.splice(from, 1);
    nodes.splice(to, 0, node);
    saving = true;
    draw();
    const reply = await call("POST", view.dataset.orderUrl, { order: nodes.map((n) => n.id) });
    saving = false;
    if (!succeeded(reply)) {
      nodes = before;
      notify("danger", failure(reply));
    }
    draw();
    const shown = entries(node.id).find((e) => e.offsetParent !== null);
    const button = shown && $(step < 0 ? ".node-up" : ".node-down", shown);
    view.dataset.orderSaved = String(Number(view.dataset.orderSaved || 0) + 1);
    if (button && !button.disabled) button.focus();
  }

  view.addEventListener("click", (event) => {
    const button = event.target.closest(".node-up, .node-down");
    const node = button && nodeOf(button);
    if (node) move(node, button.classList.contains("node-up") ? -1 : 1);
  });
  $("#nodes-refresh").addEventListener("click", () => load());

  // ---- The view ----

  window.PanelViews.add({ hash: "#nodes", section: view, link: "#open-nodes", title: "Nodes", onShow: load });

  if (Panel.live) Panel.live.on("node_update", onNodeUpdate);

  window.NodeList = { call, postForm, load, refreshDetails, nodeOf, update, onControl, say };
})();
