// The tunnel panel of one server: its tunnel profiles from /get_tunnel_profiles, each edited or
// deleted (asked first inside its own entry), and one form for adding and editing, with the
// protocol switches, the allow-lists (extra WireGuard instances, sing-box inbounds, the
// server's OpenVPN ports) and the sub-admins that may use the tunnel. Opened by a node's
// "Tunnels" (through window.NodeList) and by the server settings' "Tunnels" button for the main
// server. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#tunnel-modal");
  if (!modal || !window.DomKit || !window.UserRows || !window.Panel) return;
  const { el } = window.DomKit;
  const { failure, succeeded, send } = window.UserRows;

  const SWITCHES = [["show_openvpn", "OpenVPN"], ["show_cisco", "Cisco"], ["show_l2tp", "L2TP"],
    ["show_wg1", "WireGuard"], ["show_singbox", "sing-box"]];
  const listPane = $("#tunnel-list-pane");
  const list = $("#tunnel-list");
  const form = $("#tunnel-form");
  const result = $("#tunnel-result");
  const everyPort = $("#tunnel-every-port");
  const ports = $("#tunnel-ports");

  let server = null; // { type: "main" | "node", id, name }
  let editing = null; // the listed profile in the form; null for a new one

  const call = (method, url, data) => send(() => Panel.sendJson(method, url, data));
  const place = () => `${server.type}/${encodeURIComponent(server.id)}`;

  function say(kind, text) {
    result.className = `alert alert-${kind} mt-3 mb-0 text-break`;
    result.textContent = text;
  }
  function quiet() {
    result.className = "alert mt-3 mb-0 d-none text-break";
  }

  // A stored allow-list (JSON text); null for null or text that is not a JSON list.
  function storedList(text) {
    if (typeof text !== "string") return null;
    try {
      const value = JSON.parse(text);
      return Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  function showForm(shown) {
    listPane.classList.toggle("d-none", shown);
    form.classList.toggle("d-none", !shown);
    if (!shown) delete modal.dataset.formReady;
  }

  // ---- The list ----

  function entry(profile) {
    const on = SWITCHES.filter(([field]) => profile[field] !== false)
      .map(([, label]) => el("span", { class: "badge text-bg-light border", text: label }));
    const hidden = profile.visible === false || profile.visible === null;
    const ask = el("div", { class: "tunnel-ask d-none w-100 border-top pt-2 mt-1" },
      el("p", { class: "small mb-2", text: `Delete ${profile.name}? Users no longer get this address; ` +
        "sub-admins keep their access entry for it." }),
      el("div", { class: "d-flex gap-2 justify-content-end" },
        el("button", { type: "button", class: "btn btn-sm btn-outline-secondary tunnel-keep", text: "Keep it" }),
        el("button", { type: "button", class: "btn btn-sm btn-danger tunnel-delete-yes", text: "Delete tunnel" })));
    const item = el("div", { class: "list-group-item tunnel-entry d-flex flex-wrap align-items-center gap-2",
      "data-profile-id": String(profile.id) },
    el("div", { class: "flex-grow-1 text-break", style: "min-width: 12rem" },
      el("div", { class: "fw-semibold tunnel-name", text: profile.name }),
      el("div", { class: "small font-monospace text-body-secondary tunnel-address", dir: "ltr", text: profile.address }),
      el("div", { class: "d-flex flex-wrap gap-1 mt-1 tunnel-protocols" }, ...on,
        hidden ? el("span", { class: "badge text-bg-warning", text: "Hidden from your own users" }) : null,
        on.length === 0 ? el("span", { class: "badge text-bg-secondary", text: "No protocol" }) : null)),
    el("div", { class: "d-flex gap-2 ms-auto" },
      el("button", { type: "button", class: "btn btn-sm btn-outline-primary tunnel-edit", text: "Edit" }),
      el("button", { type: "button", class: "btn btn-sm btn-outline-danger tunnel-delete", text: "Delete" })),
    ask);
    item.profile = profile;
    return item;
  }

  async function loadList() {
    delete modal.dataset.ready;
    $("#tunnel-loading").classList.remove("d-none");
    list.replaceChildren();
    const asked = server;
    const reply = await call("GET", `/get_tunnel_profiles/${place()}`);
    if (asked !== server) return;
    $("#tunnel-loading").classList.add("d-none");
    if (!succeeded(reply) || !Array.isArray(reply.body.profiles)) {
      say("danger", failure(reply));
      return;
    }
    const profiles = reply.body.profiles;
    list.replaceChildren(...(profiles.length ? profiles.map(entry)
      : [el("div", { class: "text-body-secondary small tunnel-empty", text: "No tunnels yet: users reach this server by its own address only." })]));
    modal.dataset.ready = `${server.type}/${server.id}`;
  }

  function open(type, id, name) {
    server = { type, id, name };
    $("#tunnel-summary").textContent = name;
    quiet();
    showForm(false);
    bootstrap.Modal.getOrCreateInstance(modal).show();
    return loadList();
  }

  list.addEventListener("click", async (event) => {
    const item = event.target.closest(".tunnel-entry");
    if (!item) return;
    const ask = $(".tunnel-ask", item);
    if (event.target.closest(".tunnel-edit")) {
      openForm(item.profile);
    } else if (event.target.closest(".tunnel-delete")) {
      ask.classList.remove("d-none");
      $(".tunnel-delete-yes", ask).focus();
    } else if (event.target.closest(".tunnel-keep")) {
      ask.classList.add("d-none");
    } else if (event.target.closest(".tunnel-delete-yes")) {
      for (const b of $$("button", item)) b.disabled = true;
      const reply = await call("POST", `/delete_tunnel_profile/${server.type}/${encodeURIComponent(item.profile.id)}`);
      if (succeeded(reply)) say("success", reply.body.message || "Deleted.");
      else say("danger", failure(reply));
      await loadList();
    }
  });

  // ---- The form ----

  // A box of the form: a checkbox with its label; `value` kept as text.
  let boxCount = 0;
  function box(group, value, label, checked) {
    const id = `tunnel-${group}-box-${++boxCount}`;
    return el("div", { class: "form-check" },
      el("input", { class: `form-check-input tunnel-${group}`, type: "checkbox", id, value: String(value), checked }),
      el("label", { class: "form-check-label text-break", for: id, text: label }));
  }

  // Boxes of the choices, ticked when `stored` (a list or null) names them; stored names that no
  // choice has stay as ticked boxes of their own, so that an edit keeps them.
  function boxes(holder, group, choices, stored, none) {
    const chosen = (stored || []).map(String);
    const known = new Set(choices.map((c) => String(c.value)));
    const all = [...choices.map((c) => box(group, c.value, c.label, chosen.includes(String(c.value)))),
      ...chosen.filter((v) => !known.has(v)).map((v) => box(group, v, `${v} (not found)`, true))];
    holder.replaceChildren(...(all.length ? all : [el("span", { class: "small text-body-secondary", text: none })]));
  }

  const ticked = (group) => $$(`.tunnel-${group}`, form).filter((e) => e.checked).map((e) => e.value);
  const items = (reply, member) => (succeeded(reply) && Array.isArray(reply.body[member]) ? reply.body[member] : []);

  // The server's own OpenVPN port (0) and the extra instances assigned to it.
  function portChoices(reply) {
    const identifier = server.type === "main" ? "main" : `node_${server.id}`;
    const own = items(reply, "default_ports").find((p) => p.server_identifier === identifier);
    const extra = items(reply, "custom_ports").filter((p) => p.server_identifier === identifier);
    return [{ value: 0, label: own ? `Default ${own.public_port}/${own.protocol}` : "Default port" },
      ...extra.map((p) => ({ value: p.port_id,
        label: p.display_name ? `${p.display_name} (${p.public_port}/${p.protocol})` : `${p.public_port}/${p.protocol}` }))];
  }

  function showPorts() {
    ports.classList.toggle("d-none", everyPort.checked);
  }
  everyPort.addEventListener("change", showPorts);

  async function openForm(profile) {
    editing = profile;
    quiet();
    showForm(true);
    for (const e of $$(".is-invalid", form)) e.classList.remove("is-invalid");
    $("#tunnel-form-title").textContent = profile ? `Edit ${profile.name}` : "New tunnel";
    $("#tunnel-save").textContent = profile ? "Save" : "Add tunnel";
    $("#tunnel-save").disabled = true;
    $("#tunnel-name").value = profile ? profile.name : "";
    $("#tunnel-address").value = profile ? profile.address : "";
    $("#tunnel-visible").checked = !profile || profile.visible === true;
    for (const e of $$(".tunnel-switch", form)) e.checked = !profile || profile[e.dataset.field] !== false;
    const storedPorts = profile ? storedList(profile.allowed_openvpn_ports) : null;
    everyPort.checked = storedPorts === null;
    // An edit keeps a port list it does not send: a restricted tunnel stays restricted.
    everyPort.disabled = Boolean(profile) && storedPorts !== null;
    showPorts();
    for (const holder of [ports, $("#tunnel-wg-instances"), $("#tunnel-singbox-inbounds"), $("#tunnel-sub-admins")]) {
      holder.replaceChildren(el("span", { class: "small text-body-secondary", text: "Loading…" }));
    }
    const asked = server;
    const [wg, singbox, portReply, access] = await Promise.all([
      call("GET", "/api/v1/wireguard/active_instances"),
      call("GET", "/api/v1/singbox/active_inbounds"),
      call("GET", "/api/v1/ports"),
      call("GET", `/get_sub_admins_for_tunnel/${server.type}/${profile ? encodeURIComponent(profile.id) : 0}`),
    ]);
    if (asked !== server || editing !== profile) return;
    boxes($("#tunnel-wg-instances"), "wg",
      items(wg, "instances").filter((i) => !i.is_default && i.name !== "wg1")
        .map((i) => ({ value: i.name, label: i.display_name || i.name })),
      profile ? storedList(profile.allowed_wg_instances) : [], "No extra WireGuard instance.");
    boxes($("#tunnel-singbox-inbounds"), "inbound",
      items(singbox, "inbounds").map((i) => ({ value: i.tag, label: i.display_name || i.tag })),
      profile ? storedList(profile.allowed_singbox_inbounds) : [], "No sing-box inbound.");
    boxes(ports, "port", portChoices(portReply), storedPorts, "No port.");
    if (!succeeded(access)) {
      say("danger", failure(access));
      return;
    }
    const subAdmins = items(access, "sub_admins");
    $("#tunnel-sub-admins").replaceChildren(...(subAdmins.length ? subAdmins.map((s) => {
      const id = `tunnel-sub-admin-${s.id}`;
      return el("label", { class: "list-group-item d-flex align-items-center gap-2", for: id },
        el("input", { class: "form-check-input m-0 tunnel-sub-admin", type: "checkbox", id,
          value: String(s.id), checked: Boolean(s.has_access) }),
        el("span", { class: "text-break", text: s.username }));
    }) : [el("div", { class: "small text-body-secondary", text: "There are no sub-admins yet." })]));
    $("#tunnel-save").disabled = false;
    modal.dataset.formReady = profile ? String(profile.id) : "new";
    $("#tunnel-name").focus();
  }

  form.addEventListener("input", (event) => event.target.classList.remove("is-invalid"));
  $("#tunnel-add").addEventListener("click", () => openForm(null));
  $("#tunnel-back").addEventListener("click", () => {
    editing = null;
    quiet();
    showForm(false);
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const save = $("#tunnel-save");
    if (save.disabled) return;
    const name = $("#tunnel-name");
    const address = $("#tunnel-address");
    name.value = name.value.trim();
    address.value = address.value.trim();
    name.classList.toggle("is-invalid", !name.value);
    address.classList.toggle("is-invalid", !address.value);
    if (!name.value || !address.value) {
      (name.value ? address : name).focus();
      return;
    }
    const body = { name: name.value, address: address.value, visible: $("#tunnel-visible").checked };
    for (const e of $$(".tunnel-switch", form)) body[e.dataset.field] = e.checked;
    body.allowed_wg_instances = ticked("wg");
    body.allowed_singbox_inbounds = ticked("inbound");
    body.allowed_openvpn_ports = everyPort.checked && !everyPort.disabled ? null : ticked("port").map(Number);
    body.sub_admin_ids = ticked("sub-admin").map(Number);
    save.disabled = true;
    const url = editing ? `/edit_tunnel_profile/${server.type}/${encodeURIComponent(editing.id)}`
      : `/add_tunnel_profile/${place()}`;
    const reply = await call("POST", url, body);
    save.disabled = false;
    if (!succeeded(reply)) {
      say("danger", failure(reply));
      return;
    }
    editing = null;
    showForm(false);
    say("success", reply.body.message || "Saved.");
    await loadList();
  });

  // ---- Openers ----

  if (window.NodeList) window.NodeList.onControl("node-tunnels", (node) => open("node", node.id, node.name));
  const mainButton = $("#main-tunnels-button");
  if (mainButton) {
    mainButton.addEventListener("click", () => {
      const view = $("#server-settings-view");
      open("main", 0, (view && view.dataset.mainServerName) || Panel.mainServerName);
    });
  }
})();
