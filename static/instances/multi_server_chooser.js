// The main admin's multi-server chooser: the endpoint tree (/get_servers_for_multi_config) and
// the stored choice (/get_multi_server_config), read afresh each time the dialog opens; a box
// per port of each endpoint, whose value is the choice's id (<endpoint>_<port>_<protocol>); the
// switch and the ticked boxes saved together (/save_multi_server_config). Chosen ids that the
// tree does not show now (a node that is offline) stay in the choice. Everything from the data
// is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#multi-server-modal");
  if (!modal || !window.DomKit || !window.Panel) return;
  const { el } = window.DomKit;

  const form = $("#multi-server-form");
  const tree = $("#multi-server-tree");
  const reply = $("#multi-server-reply");
  const loading = $("#multi-server-loading");
  const enabled = $("#multi-server-enabled");
  const kept = $("#multi-server-kept");
  const count = $("#multi-server-count");
  const save = $("#multi-server-save");
  let hidden = [];  // chosen ids the tree does not show

  function alertBox(kind, text) {
    reply.replaceChildren(el("div", { class: `alert alert-${kind} py-2 text-break`,
      role: kind === "danger" ? "alert" : null, text }));
  }

  async function getJson(url) {
    try {
      const r = await Panel.request(url, { headers: { Accept: "application/json" } });
      return { ok: r.ok, status: r.status, body: await Panel.replyBody(r) };
    } catch {
      return { ok: false, status: 0, body: null };
    }
  }

  function message(r, fallback) {
    if (r && r.body && typeof r.body === "object" && r.body.message) return r.body.message;
    if (!r || r.status === 0) return "The panel could not be reached. Check the connection and try again.";
    return fallback;
  }

  const selectionId = (endpoint, port) => `${endpoint.id}_${port.port}_${port.protocol}`;

  function portLabel(port) {
    const text = `${port.port}/${String(port.protocol || "").toUpperCase()}`;
    return port.display_name ? `${text} · ${port.display_name}` : text;
  }

  let boxes = 0;
  function portBox(endpoint, port, chosen) {
    const id = `multi-server-box-${++boxes}`;
    const value = selectionId(endpoint, port);
    return el("div", { class: "form-check form-check-inline me-3 mb-1 multi-server-port" },
      el("input", { class: "form-check-input", type: "checkbox", id, value,
        checked: chosen.has(value) ? true : null }),
      el("label", { class: "form-check-label font-monospace small", for: id, dir: "ltr",
        text: portLabel(port) }));
  }

  // An endpoint under its server's heading: a server's direct connection is its own address
  // (the server's name is said once, above); a tunnel goes by the tunnel's name.
  const endpointName = (endpoint) => (/^(main|node)_config_/.test(endpoint.id) ? "Own address" : endpoint.name);

  // A server's card, headed by the one name the panel gives it (the main server's name, "Node:
  // <name>" for a node).
  function serverCard(server, chosen) {
    const endpoints = server.children.map((endpoint) => el("div",
      { class: "multi-server-endpoint border-top px-3 py-2", "data-endpoint": endpoint.id },
      el("div", { class: "fw-medium small mb-1 text-break", text: endpointName(endpoint) }),
      el("div", { class: "d-flex flex-wrap" }, ...endpoint.ports.map((port) => portBox(endpoint, port, chosen)))));
    return el("section", { class: "card shadow-sm mb-3 multi-server-group", "data-server": server.id },
      el("div", { class: "card-header" },
        el("h3", { class: "h6 mb-0 text-break", text: server.name })),
      ...endpoints);
  }

  function ticked() {
    return [...tree.querySelectorAll("input[type=checkbox]:checked")].map((box) => box.value);
  }

  function showCount() {
    const n = ticked().length + hidden.length;
    count.textContent = n === 1 ? "1 port chosen" : `${n} ports chosen`;
  }

  function render(servers, config) {
    const chosen = new Set(Array.isArray(config.selected_servers) ? config.selected_servers : []);
    enabled.checked = Boolean(config.enabled);
    tree.replaceChildren(...servers.map((server) => serverCard(server, chosen)));
    if (!servers.length) {
      tree.append(el("div", { class: "card card-body text-center text-body-secondary",
        text: "No server offers an OpenVPN endpoint now: no online node, and the main server's own connection and tunnels are hidden." }));
    }
    const shown = new Set([...tree.querySelectorAll("input[type=checkbox]")].map((box) => box.value));
    hidden = [...chosen].filter((id) => !shown.has(id));
    kept.classList.toggle("d-none", hidden.length === 0);
    kept.textContent = hidden.length === 1
      ? "1 chosen port belongs to a server that is not shown now (offline or hidden); it stays chosen."
      : `${hidden.length} chosen ports belong to servers that are not shown now (offline or hidden); they stay chosen.`;
    showCount();
  }

  async function load() {
    modal.removeAttribute("data-loaded");
    reply.replaceChildren();
    tree.replaceChildren();
    kept.classList.add("d-none");
    loading.classList.remove("d-none");
    save.disabled = true;
    const [servers, config] = await Promise.all([
      getJson("/get_servers_for_multi_config"), getJson("/get_multi_server_config")]);
    loading.classList.add("d-none");
    if (!servers.ok || !servers.body || !servers.body.success || !config.ok || !config.body || !config.body.success) {
      alertBox("danger", message(servers.ok ? config : servers, "The servers could not be read."));
      modal.dataset.loaded = "0";
      return;
    }
    render(servers.body.servers || [], config.body.config || {});
    save.disabled = false;
    modal.dataset.loaded = "1";
  }

  tree.addEventListener("change", showCount);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const selected = [...hidden, ...ticked()];
    if (enabled.checked && selected.length === 0) {
      alertBox("warning", "Choose at least one port before switching the profile on.");
      return;
    }
    save.disabled = true;
    modal.dataset.busy = "true";
    let r;
    try {
      r = await Panel.postJson("/save_multi_server_config", { enabled: enabled.checked, selected_servers: selected });
    } catch {
      r = { ok: false, status: 0, body: null };
    }
    delete modal.dataset.busy;
    save.disabled = false;
    const ok = r.ok && r.body && r.body.success;
    alertBox(ok ? "success" : "danger", message(r, "The choice could not be saved."));
  });

  modal.addEventListener("show.bs.modal", load);
})();
