// The sing-box inbound dialog: creating an inbound (its type chosen first, then only the fields
// that type takes; the listen port that /api/v1/singbox/suggest_port offers) or editing one
// (read from /api/v1/singbox/inbounds/<id>; its tag and type stay), with the servers that carry
// it ticked among the main server and the nodes of /get_nodes. The REALITY key button fills the
// public key and a short id from /api/v1/singbox/generate_reality_keypair and keeps the private
// key only to send it: it is never shown, and an edit keeps the stored one unless a new pair is
// made. The route's refusals are told in the dialog; a success closes it and reads the list again.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#singbox-inbound-modal");
  if (!modal || !window.AdminList || !window.SingboxInbounds || !window.UserRows) return;
  const { failure, succeeded } = window.UserRows;
  const { call, load, onControl, inboundUrl, TYPES } = window.SingboxInbounds;
  const form = $("#singbox-inbound-form");
  const fields = $("#singbox-inbound-fields");
  const submit = $("#singbox-inbound-submit");
  const dialog = window.AdminList.serverDialog({ modal, form, fields, submit, loading: $("#singbox-inbound-loading"),
    result: $("#singbox-inbound-result"), title: $("#singbox-inbound-title"), summary: $("#singbox-inbound-summary"),
    createOnly: ".sb-create-only", servers: $("#singbox-inbound-servers"), serverClass: "sb-inbound-server",
    idPrefix: "singbox-inbound-server" });
  const { say } = dialog;
  const WITH_TRANSPORT = ["vless", "vmess", "trojan"];
  // The inbound being edited (its stored view), or null while creating; `privateKey` is a
  // freshly generated REALITY key, sent with the next save.
  let editing = null;
  let privateKey = "";

  const value = (id) => $(id).value.trim();
  const setValue = dialog.set;

  const type = () => (editing ? editing.type : $("#sb-type").value);

  // The security the inbound gets: hysteria2 always TLS, shadowsocks none, else the choice.
  function security() {
    if (type() === "hysteria2") return "tls";
    if (!WITH_TRANSPORT.includes(type())) return "none";
    return $("#sb-security").value;
  }

  // The choices and fields of the type, transport and security now chosen.
  function showParts() {
    const kind = type();
    const select = $("#sb-security");
    for (const option of select.options) {
      const types = option.dataset.types;
      option.disabled = Boolean(types) && !types.split(" ").includes(kind);
      option.hidden = option.disabled;
    }
    if (select.selectedOptions[0] && select.selectedOptions[0].disabled) {
      select.value = [...select.options].find((o) => !o.disabled).value;
    }
    const transport = $("#sb-transport").value;
    const secured = security();
    for (const part of $$(".sb-part", form)) {
      const allows = (key, chosen) => !part.dataset[key] || part.dataset[key].split(" ").includes(chosen);
      const shown = allows("types", kind) &&
        (!WITH_TRANSPORT.includes(kind) || allows("transports", transport)) && allows("securities", secured);
      part.classList.toggle("d-none", !shown);
    }
    $("#sb-transport-path-label").textContent = transport === "grpc" ? "Service name" : "Path";
    $("#sb-transport-path").placeholder = transport === "grpc" ? "grpc" : "/ws";
  }

  function privateState() {
    const stateText = privateKey ? "A new private key is ready. It is sent when you save, and never shown."
      : editing && editing.security === "reality" ? "The stored private key is kept unless you generate a new pair."
        : "No private key yet: generate a pair.";
    $("#sb-reality-private-state").textContent = stateText;
  }

  function fillStored(stored) {
    setValue("#sb-display-name", stored.display_name);
    setValue("#sb-port", stored.listen_port);
    setValue("#sb-transport", stored.transport || "tcp");
    setValue("#sb-transport-path", stored.transport_path);
    setValue("#sb-security", stored.security || "none");
    setValue("#sb-flow", stored.flow);
    setValue("#sb-tls-cert", stored.tls_cert_path);
    setValue("#sb-tls-key", stored.tls_key_path);
    setValue("#sb-reality-server-name", stored.reality_server_name);
    setValue("#sb-reality-dest", stored.reality_dest);
    setValue("#sb-reality-public-key", stored.reality_public_key);
    setValue("#sb-reality-short-ids", stored.reality_short_ids);
    setValue("#sb-hy2-up", stored.hy2_up_mbps);
    setValue("#sb-hy2-down", stored.hy2_down_mbps);
    setValue("#sb-hy2-obfs", stored.hy2_obfs_password);
    setValue("#sb-hy2-masquerade", stored.hy2_masquerade_url);
  }

  // The dialog filled from the inbound's read, or with the suggested port.
  function fill(first, nodes) {
    if (editing) {
      if (!succeeded(first) || !first.body.inbound) {
        say("danger", failure(first));
        return false;
      }
      editing = first.body.inbound;
      fillStored(editing);
      dialog.servers(nodes, editing.servers || [], editing.servers_display || []);
    } else {
      if (succeeded(first) && first.body.port) setValue("#sb-port", first.body.port);
      else say("warning", `No port could be suggested: ${failure(first)}`);
      dialog.servers(nodes, ["main"], []);
    }
    showParts();
    privateState();
    return true;
  }

  function open(inbound) {
    editing = inbound;
    privateKey = "";
    return dialog.open({ editing: Boolean(inbound),
      title: inbound ? `Edit ${inbound.tag}` : "Add sing-box inbound",
      summary: inbound ? `${TYPES[inbound.type] || inbound.type}; the tag and type stay.` : "",
      url: inbound ? inboundUrl(inbound.id) : "/api/v1/singbox/suggest_port",
      fill, mark: inbound ? String(inbound.id) : "new" });
  }

  $("#add-singbox-inbound-button").addEventListener("click", () => open(null));
  onControl("sb-inbound-edit", (inbound) => open(inbound));
  modal.addEventListener("shown.bs.modal", () => {
    if (!fields.classList.contains("d-none")) $(editing ? "#sb-display-name" : "#sb-type").focus();
  });
  for (const id of ["#sb-type", "#sb-transport", "#sb-security"]) $(id).addEventListener("change", showParts);

  const generate = $("#sb-reality-generate");
  generate.addEventListener("click", async () => {
    generate.disabled = true;
    const reply = await call("GET", "/api/v1/singbox/generate_reality_keypair");
    generate.disabled = false;
    if (!succeeded(reply) || !reply.body.private_key) {
      say("danger", failure(reply));
      return;
    }
    privateKey = reply.body.private_key;
    setValue("#sb-reality-public-key", reply.body.public_key);
    setValue("#sb-reality-short-ids", reply.body.short_id);
    privateState();
    modal.dataset.keys = String(Number(modal.dataset.keys || 0) + 1);
  });

  // The fields of the chosen type, transport and security (the others are cleared by the route).
  function typeFields() {
    const kind = type();
    const secured = security();
    const out = {};
    if (WITH_TRANSPORT.includes(kind)) {
      const transport = $("#sb-transport").value;
      Object.assign(out, { transport, transport_path: transport === "tcp" ? "" : value("#sb-transport-path"),
        security: secured });
      if (kind === "vless" && transport === "tcp" && secured !== "none") out.flow = $("#sb-flow").value;
    }
    if (secured === "tls" && kind !== "shadowsocks") {
      Object.assign(out, { tls_cert_path: value("#sb-tls-cert"), tls_key_path: value("#sb-tls-key") });
    }
    if (secured === "reality") {
      Object.assign(out, { reality_server_name: value("#sb-reality-server-name"), reality_dest: value("#sb-reality-dest"),
        reality_public_key: value("#sb-reality-public-key"), reality_short_ids: value("#sb-reality-short-ids") });
      if (privateKey) out.reality_private_key = privateKey;
    }
    if (kind === "hysteria2") {
      Object.assign(out, { hy2_up_mbps: value("#sb-hy2-up"), hy2_down_mbps: value("#sb-hy2-down"),
        hy2_obfs_password: value("#sb-hy2-obfs"), hy2_masquerade_url: value("#sb-hy2-masquerade") });
    }
    return out;
  }

  function body() {
    const out = { listen_port: value("#sb-port"), display_name: value("#sb-display-name"), ...typeFields(),
      server_ids: dialog.ticked() };
    if (!editing) Object.assign(out, { tag: value("#sb-tag"), type: type() });
    return out;
  }

  dialog.onSubmit(async () => {
    const data = body();
    const keyStored = editing && editing.security === "reality";
    if (security() === "reality" && !privateKey && !keyStored) {
      say("danger", "Generate a REALITY key pair first");
      generate.focus();
      return;
    }
    const saved = await dialog.save(editing ? "Saving on its servers…" : "Creating the inbound on its servers…",
      () => (editing ? call("PUT", inboundUrl(editing.id), data) : call("POST", "/api/v1/singbox/inbounds", data)),
      load);
    if (saved) privateKey = "";
  });
})();
