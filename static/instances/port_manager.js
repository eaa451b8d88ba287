// The main admin's OpenVPN ports dialog: the servers (/api/v1/servers_for_ports) with their own
// port and the extra instances assigned to them (/api/v1/ports), read afresh each time the
// dialog opens and after every change; adding an instance to chosen servers, taking it off one
// server or off all of them (both confirmed first), and the configuration editor of one
// instance on one server (/get_port_conf, /save_port_conf), shown in the dialog's place.
// Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#ports-modal");
  if (!modal || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { send, succeeded, failure, getJson } = window.UserRows;
  const enc = encodeURIComponent;

  const listPane = $("#ports-list-pane");
  const editorPane = $("#ports-editor-pane");
  const reply = $("#ports-reply");
  const loading = $("#ports-loading");
  const form = $("#ports-add-form");
  const serverChoices = $("#ports-add-servers");
  const confText = $("#port-conf-text");
  const confReply = $("#port-conf-reply");
  const confSave = $("#port-conf-save");

  // The main server by the one name the pages give it.
  const named = Panel.serverName;

  // ---- Small parts ----

  function alertBox(place, kind, text) {
    place.replaceChildren(el("div", { class: `alert alert-${kind} py-2 text-break`, role: kind === "danger" ? "alert" : null, text }));
  }

  function portText(entry) {
    return `${entry.public_port}/${String(entry.protocol || "").toUpperCase()}`;
  }

  // A button at work: disabled, with a spinner before its text.
  function setBusy(button, busy) {
    button.disabled = busy;
    if (busy) {
      button.dataset.busy = "true";
      button.prepend(el("span", { class: "spinner-border spinner-border-sm me-1 busy-mark", "aria-hidden": "true" }));
    } else {
      delete button.dataset.busy;
      const mark = $(".busy-mark", button);
      if (mark) mark.remove();
    }
  }

  // The confirmation dialog comes over this one; the page stays held behind it afterwards.
  async function ask(question) {
    const sure = await window.UserRows.confirm(question);
    if (modal.classList.contains("show")) {
      document.body.classList.add("modal-open");
      modal.focus();
    }
    return sure;
  }

  // ---- The lists ----

  // One extra instance on one server, with its editor and its removal from that server.
  function assignment(entry, serverName) {
    return el("div", { class: "port-assignment d-flex flex-wrap align-items-center gap-2 py-1",
      "data-port-id": String(entry.port_id), "data-server": entry.server_identifier,
      "data-port": portText(entry), "data-server-name": serverName },
    el("span", { class: "badge text-bg-primary font-monospace", dir: "ltr", text: portText(entry) }),
    entry.display_name ? el("span", { class: "small text-break", text: entry.display_name }) : null,
    el("div", { class: "btn-group btn-group-sm ms-auto" },
      el("button", { type: "button", class: "btn btn-outline-secondary port-edit", text: "Edit config" }),
      el("button", { type: "button", class: "btn btn-outline-danger port-unassign",
        "aria-label": `Remove ${portText(entry)} from ${serverName}`, text: "Remove" })));
  }

  function ownPort(own) {
    if (!own) return el("span", { class: "text-body-secondary", text: "–" });
    return el("div", { class: "text-end text-md-start" },
      el("span", { class: "badge text-bg-light border font-monospace", dir: "ltr", text: portText(own) }),
      own.display_name ? el("div", { class: "small text-body-secondary text-break", text: own.display_name }) : null);
  }

  function extras(list) {
    return el("div", { class: "port-assignments" }, ...(list.length ? list
      : [el("span", { class: "small text-body-secondary", text: "No extra instance" })]));
  }

  // The servers in the listing's order, then identifiers that name no server any more.
  function serverEntries(servers, ports) {
    const own = new Map(ports.default_ports.map((d) => [d.server_identifier, d]));
    const known = new Set(servers.map((s) => s.id));
    const out = servers.map((s) => ({ id: s.id, name: s.name, own: own.get(s.id), gone: false }));
    for (const c of ports.custom_ports) {
      if (known.has(c.server_identifier)) continue;
      known.add(c.server_identifier);
      out.push({ id: c.server_identifier, name: c.server_name, own: null, gone: true });
    }
    return out.map((s) => ({ ...s, extras: ports.custom_ports.filter((c) => c.server_identifier === s.id) }));
  }

  function serverName(s) {
    return el("div", {}, el("span", { class: "fw-medium text-break", text: s.name }),
      s.gone ? el("div", { class: "small text-warning-emphasis", text: "No such server any more" }) : null);
  }

  function renderServers(entries) {
    $("#ports-server-rows").replaceChildren(...entries.map((s) =>
      el("tr", { class: "port-server", "data-server": s.id },
        el("td", {}, serverName(s)), el("td", {}, ownPort(s.own)),
        el("td", {}, extras(s.extras.map((c) => assignment(c, s.name)))))));
    $("#ports-server-cards").replaceChildren(...entries.map((s) =>
      el("div", { class: "list-group-item port-server", "data-server": s.id },
        el("div", { class: "d-flex align-items-start gap-2 mb-1" },
          el("div", { class: "flex-grow-1" }, serverName(s)), ownPort(s.own)),
        extras(s.extras.map((c) => assignment(c, s.name))))));
  }

  // The instances in port order, each with the servers it is assigned to.
  function instances(ports) {
    const byId = new Map();
    for (const c of ports.custom_ports) {
      if (!byId.has(c.port_id)) byId.set(c.port_id, { ...c, servers: [] });
      byId.get(c.port_id).servers.push(c.server_name);
    }
    return [...byId.values()].sort((a, b) => a.public_port - b.public_port ||
      String(a.protocol).localeCompare(String(b.protocol)));
  }

  function removeButton(i) {
    return el("button", { type: "button", class: "btn btn-sm btn-outline-danger port-remove-instance",
      "data-port-id": String(i.port_id), "data-port": portText(i), text: "Remove instance" });
  }

  function serverBadges(i) {
    return el("div", { class: "d-flex flex-wrap gap-1" }, ...i.servers.map((name) =>
      el("span", { class: "badge text-bg-light border text-wrap text-start", text: name })));
  }

  function renderInstances(list) {
    const rows = list.map((i) => el("tr", { class: "port-instance", "data-port-id": String(i.port_id) },
      el("td", { class: "font-monospace text-nowrap", dir: "ltr", text: portText(i) }),
      el("td", { class: "text-break", text: i.display_name || "–" }),
      el("td", {}, serverBadges(i)),
      el("td", { class: "text-end" }, removeButton(i))));
    const cards = list.map((i) => el("div", { class: "list-group-item port-instance", "data-port-id": String(i.port_id) },
      el("div", { class: "d-flex align-items-baseline gap-2 mb-1" },
        el("span", { class: "font-monospace fw-medium", dir: "ltr", text: portText(i) }),
        el("span", { class: "small text-body-secondary text-break", text: i.display_name || "" })),
      serverBadges(i),
      el("div", { class: "text-end mt-2" }, removeButton(i))));
    const none = "No extra instance yet.";
    $("#ports-instance-rows").replaceChildren(...(rows.length ? rows
      : [el("tr", { class: "list-empty" }, el("td", { colspan: "4", class: "text-center text-body-secondary py-3", text: none }))]));
    $("#ports-instance-cards").replaceChildren(...(cards.length ? cards
      : [el("div", { class: "list-group-item list-empty text-center text-body-secondary py-3", text: none })]));
  }

  // The form's server choices, keeping what was ticked.
  function renderChoices(servers) {
    const ticked = new Set([...serverChoices.querySelectorAll("input:checked")].map((i) => i.value));
    serverChoices.replaceChildren(...servers.map((s, n) => el("div", { class: "form-check" },
      el("input", { class: "form-check-input port-add-server", type: "checkbox", id: `ports-add-server-${n}`,
        value: s.id, checked: ticked.has(s.id) }),
      el("label", { class: "form-check-label text-break", for: `ports-add-server-${n}`, text: s.name }))));
  }

  async function reload() {
    delete modal.dataset.loaded;
    const [servers, ports] = await Promise.all([getJson("/api/v1/servers_for_ports"), getJson("/api/v1/ports")]);
    loading.classList.add("d-none");
    if (!succeeded(servers) || !succeeded(ports)) {
      const bad = succeeded(servers) ? ports : servers;
      alertBox(reply, "danger", bad.body && typeof bad.body === "object" ? failure(bad)
        : `The panel could not read the ports (status ${bad.status}). ${failure(bad)}`.trim());
      modal.dataset.loaded = "failed";
      return;
    }
    const listed = servers.body.servers.map((s) => ({ ...s, name: named(s.id, s.name) }));
    const found = { ...ports.body, custom_ports: ports.body.custom_ports.map((c) => ({ ...c,
      server_name: named(c.server_identifier, c.server_name) })) };
    renderServers(serverEntries(listed, found));
    renderInstances(instances(found));
    renderChoices(listed);
    modal.dataset.loaded = "1";
  }

  // Runs one change with its button at work, tells its reply and reads the lists again.
  // The other controls of the lists and the form wait meanwhile.
  async function change(button, call, progress) {
    if (modal.dataset.busy) return;
    modal.dataset.busy = "true";
    const others = [...listPane.querySelectorAll("button, input")].filter((c) => c !== button && !c.disabled);
    others.forEach((c) => { c.disabled = true; });
    setBusy(button, true);
    if (progress) alertBox(reply, "info", progress);
    const answer = await send(call);
    if (succeeded(answer)) alertBox(reply, "success", answer.body.message);
    else alertBox(reply, "danger", failure(answer));
    reply.scrollIntoView({ block: "nearest" });
    await reload();
    setBusy(button, false);
    others.forEach((c) => { c.disabled = false; });
    delete modal.dataset.busy;
  }

  async function unassign(button) {
    const item = button.closest(".port-assignment");
    const { portId, server, port, serverName: name } = item.dataset;
    const sure = await ask({ title: `Remove ${port} from ${name}?`,
      text: "The instance is stopped and its configuration file deleted on this server. When this " +
        "is its last server, the instance itself is removed.", action: "Remove" });
    if (!sure) return;
    await change(button, () => Panel.sendJson("DELETE", "/api/v1/ports/assignment",
      { port_id: Number(portId), server_identifier: server }));
  }

  async function removeInstance(button) {
    const { portId, port } = button.dataset;
    const sure = await ask({ title: `Remove the instance ${port}?`,
      text: "It is stopped and its configuration file deleted on every server it runs on; users " +
        "connected through it drop. This cannot be undone.", action: "Remove instance" });
    if (!sure) return;
    await change(button, () => Panel.sendJson("DELETE", `/api/v1/ports/${enc(portId)}`),
      `Removing ${port} from its servers…`);
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const port = $("#ports-add-port").value.trim();
    const protocol = $("input[name=protocol]:checked", form).value;
    const serverIds = [...serverChoices.querySelectorAll("input:checked")].map((i) => i.value);
    if (!port) {
      alertBox(reply, "warning", "Enter the instance's port.");
      reply.scrollIntoView({ block: "nearest" });
      return;
    }
    if (!serverIds.length) {
      alertBox(reply, "warning", "Choose at least one server.");
      reply.scrollIntoView({ block: "nearest" });
      return;
    }
    const submit = $("#ports-add-submit");
    await change(submit, () => Panel.postJson("/api/v1/ports", { public_port: port, protocol,
      display_name: $("#ports-add-name").value, server_ids: serverIds }),
    `Setting up ${port}/${protocol.toUpperCase()} on ${serverIds.length} ` +
      `server${serverIds.length === 1 ? "" : "s"}…`);
    if (reply.querySelector(".alert-success")) {
      $("#ports-add-port").value = "";
      $("#ports-add-name").value = "";
    }
  });

  // ---- The configuration editor ----

  let editing = null;

  function showEditor(shown) {
    listPane.classList.toggle("d-none", shown);
    editorPane.classList.toggle("d-none", !shown);
    $("#ports-list-footer").classList.toggle("d-none", shown);
    $("#ports-list-footer").classList.toggle("d-flex", !shown);
    $("#ports-editor-footer").classList.toggle("d-none", !shown);
    $("#ports-editor-footer").classList.toggle("d-flex", shown);
    $("#ports-title").textContent = shown ? `Configuration of ${editing.port}` : "OpenVPN ports";
    if (!shown) editing = null;
  }

  function confUrl(kind) {
    return `/${kind}/${enc(editing.portId)}/${enc(editing.server)}`;
  }

  async function openEditor(item) {
    const { portId, server, port, serverName: name } = item.dataset;
    const [number, protocol] = port.toLowerCase().split("/");
    editing = { portId, server, port };
    delete editorPane.dataset.loaded;
    $("#port-conf-file").textContent = `server-${number}-${protocol}.conf`;
    $("#port-conf-server").textContent = `on ${name}`;
    confReply.replaceChildren();
    confText.value = "";
    confText.disabled = true;
    confSave.disabled = true;
    showEditor(true);
    alertBox(confReply, "info", "Reading the configuration…");
    const shownFor = editing;
    const answer = await getJson(confUrl("get_port_conf"));
    if (editing !== shownFor) return;
    if (succeeded(answer) && typeof answer.body.content === "string") {
      confReply.replaceChildren();
      confText.value = answer.body.content;
      confText.disabled = false;
      confSave.disabled = false;
      editorPane.dataset.loaded = "1";
      confText.focus();
    } else {
      alertBox(confReply, "danger", failure(answer));
      editorPane.dataset.loaded = "failed";
    }
  }

  confSave.addEventListener("click", async () => {
    if (!editing || confSave.dataset.busy) return;
    setBusy(confSave, true);
    confText.readOnly = true;
    alertBox(confReply, "info", "Saving and restarting the instance…");
    const answer = await send(() => Panel.postJson(confUrl("save_port_conf"), { content: confText.value }));
    confText.readOnly = false;
    setBusy(confSave, false);
    if (succeeded(answer)) alertBox(confReply, "success", answer.body.message);
    else alertBox(confReply, "danger", failure(answer));
  });

  $("#port-conf-back").addEventListener("click", () => showEditor(false));

  // ---- The dialog ----

  listPane.addEventListener("click", (event) => {
    const button = event.target.closest(".port-edit, .port-unassign, .port-remove-instance");
    if (!button || button.disabled || modal.dataset.busy) return;
    if (button.classList.contains("port-edit")) openEditor(button.closest(".port-assignment"));
    else if (button.classList.contains("port-unassign")) unassign(button);
    else removeInstance(button);
  });

  modal.addEventListener("show.bs.modal", (event) => {
    if (event.target !== modal) return;
    reply.replaceChildren();
    loading.classList.remove("d-none");
    reload();
  });
  modal.addEventListener("hidden.bs.modal", (event) => {
    if (event.target === modal && editing) showEditor(false);
  });
})();
