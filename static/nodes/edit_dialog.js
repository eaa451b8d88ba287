// The node edit dialog: the node's settings read from /get_node (the panel's defaults as the
// placeholders of the fields the node leaves empty), the root password field always empty (empty
// keeps the stored one), the WireGuard client template's fields sent only while its switch is
// on, and the form saved to /update_node, whose reply tells whether the node's agent took the
// new ports.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#edit-node-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows) return;
  const form = $("#edit-node-form");
  const result = $("#edit-node-result");
  const submit = $("#edit-node-submit");
  const fields = $("#edit-node-fields");
  const template = $("#edit-node-template");
  const { call, postForm, load, onControl } = window.NodeList;
  const { notify, failure, succeeded } = window.UserRows;
  let nodeId = null;

  const say = (kind, text) => window.NodeList.say(result, kind, text);

  const text = (value) => (value === null || value === undefined ? "" : String(value));

  function setTemplate(on) {
    template.checked = on;
    for (const input of $$(".edit-node-template-field", form)) input.disabled = !on;
  }
  template.addEventListener("change", () => setTemplate(template.checked));

  function fill(node) {
    const set = (id, value) => { $(id).value = text(value); };
    set("#edit-node-name", node.name);
    set("#edit-node-ip", node.ip_address);
    set("#edit-node-password", "");
    set("#edit-node-openvpn-port", node.openvpn_port);
    const protocol = $("#edit-node-protocol");
    const stored = text(node.protocol).toLowerCase();
    if (![...protocol.options].some((o) => o.value === stored)) protocol.append(new Option(stored.toUpperCase(), stored));
    protocol.value = stored;
    set("#edit-node-cisco-port", node.cisco_port);
    $("#edit-node-cisco-port").placeholder = `Default (${text(node.default_cisco_port)})`;
    set("#edit-node-wg1-port", node.wg1_port);
    $("#edit-node-wg1-port").placeholder = `Default (${text(node.default_wg1_port)})`;
    set("#edit-node-openvpn-name", node.openvpn_display_name);
    set("#edit-node-wg1-name", node.wg1_display_name);
    $("#edit-node-show-main").checked = Boolean(node.show_main_config);
    set("#edit-node-wg1-dns", node.wg1_dns);
    $("#edit-node-wg1-dns").placeholder = text(node.default_wg1_dns);
    set("#edit-node-wg1-mtu", node.wg1_mtu);
    $("#edit-node-wg1-mtu").placeholder = text(node.default_wg1_mtu) || "Default";
    set("#edit-node-wg1-allowed", node.wg1_allowed_ips);
    $("#edit-node-wg1-allowed").placeholder = text(node.default_wg1_allowed_ips);
    setTemplate([node.wg1_dns, node.wg1_mtu, node.wg1_allowed_ips].some((v) => v !== null && v !== undefined && v !== ""));
    const method = node.communication_method === "direct_tcp" ? "on its public address" : "through its WireGuard tunnel";
    $("#edit-node-summary").textContent = `Reached ${method}; WireGuard listens on ${text(node.display_wg1_port)}.` +
      (node.agent_signed === false ? " Its agent still speaks the old unsigned protocol; the panel gives it a secret over SSH by itself (Debug and fix tries at once)." : "");
  }

  async function open(node) {
    nodeId = node.id;
    delete modal.dataset.ready;
    $("#edit-node-title").textContent = `Edit ${node.name}`;
    $("#edit-node-summary").textContent = "";
    result.className = "alert mt-3 mb-0 d-none text-break";
    fields.classList.add("d-none");
    $("#edit-node-loading").classList.remove("d-none");
    submit.disabled = true;
    bootstrap.Modal.getOrCreateInstance(modal).show();
    const reply = await call("GET", `/get_node/${encodeURIComponent(node.id)}`);
    if (nodeId !== node.id) return;
    $("#edit-node-loading").classList.add("d-none");
    if (!succeeded(reply) || !reply.body.node) {
      say("danger", failure(reply));
      return;
    }
    fill(reply.body.node);
    fields.classList.remove("d-none");
    submit.disabled = false;
    modal.dataset.ready = String(node.id);
  }

  onControl("node-edit", open);

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (nodeId === null || submit.disabled) return;
    if (!$("#edit-node-name").value.trim()) {
      say("danger", "A name is needed.");
      $("#edit-node-name").focus();
      return;
    }
    submit.disabled = true;
    say("info", "Saving…");
    const reply = await postForm(`/update_node/${encodeURIComponent(nodeId)}`, form);
    submit.disabled = false;
    if (!succeeded(reply)) {
      say("danger", failure(reply));
      return;
    }
    // Saved, but the node's agent did not take the new ports.
    const synced = !/Agent sync failed/.test(reply.body.message);
    bootstrap.Modal.getOrCreateInstance(modal).hide();
    notify(synced ? "success" : "warning", reply.body.message);
    await load();
  });
})();
