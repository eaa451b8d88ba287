// The WireGuard instance dialog: creating an instance (the first free wgN as its name, the
// address range that /api/v1/wireguard/suggest_subnet offers) or editing one (read from
// /api/v1/wireguard/instances/<id>; its name and range stay), with the servers that run it
// ticked among the main server and the nodes of /get_nodes. A server the instance has that is
// not listed now stays ticked, so a save does not drop it unseen. The route's refusals are told
// in the dialog; a success closes it and reads the list again.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#wg-instance-modal");
  if (!modal || !window.AdminList || !window.WgInstances || !window.UserRows) return;
  const { failure, succeeded } = window.UserRows;
  const { call, load, onControl, instanceUrl } = window.WgInstances;
  const form = $("#wg-instance-form");
  const fields = $("#wg-instance-fields");
  const submit = $("#wg-instance-submit");
  const dialog = window.AdminList.serverDialog({ modal, form, fields, submit, loading: $("#wg-instance-loading"),
    result: $("#wg-instance-result"), title: $("#wg-instance-title"), summary: $("#wg-instance-summary"),
    createOnly: ".wg-create-only", servers: $("#wg-instance-servers"), serverClass: "wg-instance-server",
    idPrefix: "wg-instance-server" });
  const { say } = dialog;
  const NAME_PATTERN = /^wg([2-9]|[1-9][0-9]+)$/;
  // The instance being edited, or null while creating.
  let editing = null;

  const setValue = dialog.set;

  // The first wgN from wg2 that no listed instance has.
  function freeName(taken) {
    for (let n = 2; ; n += 1) if (!taken.includes(`wg${n}`)) return `wg${n}`;
  }

  function fillStored(first, nodes) {
    if (!succeeded(first) || !first.body.instance) {
      say("danger", failure(first));
      return false;
    }
    const stored = first.body.instance;
    setValue("#wg-instance-port", stored.port);
    setValue("#wg-instance-display-name", stored.display_name);
    setValue("#wg-instance-dns", stored.dns);
    setValue("#wg-instance-allowed-ips", stored.allowed_ips);
    setValue("#wg-instance-mtu", stored.mtu);
    setValue("#wg-instance-keepalive", stored.keepalive);
    dialog.servers(nodes, stored.servers || [], stored.servers_display || []);
    return true;
  }

  function fillNew(first, nodes) {
    setValue("#wg-instance-name", freeName(window.WgInstances.names()));
    const hint = $("#wg-instance-subnet-hint");
    if (succeeded(first) && first.body.subnet) {
      setValue("#wg-instance-subnet", first.body.subnet);
      hint.textContent = "A range no other instance uses.";
    } else {
      hint.textContent = failure(first);
    }
    dialog.servers(nodes, ["main"], []);
    return true;
  }

  function open(instance) {
    editing = instance;
    return dialog.open({ editing: Boolean(instance),
      title: instance ? `Edit ${instance.name}` : "Add WireGuard instance",
      summary: instance ? `Clients get addresses from ${instance.subnet}.` : "",
      url: instance ? instanceUrl(instance.id) : "/api/v1/wireguard/suggest_subnet",
      fill: instance ? fillStored : fillNew, mark: instance ? String(instance.id) : "new" });
  }

  $("#add-wg-instance-button").addEventListener("click", () => open(null));
  onControl("wg-instance-edit", (instance) => open(instance));
  modal.addEventListener("shown.bs.modal", () => {
    const first = editing ? "#wg-instance-display-name" : "#wg-instance-port";
    if (!fields.classList.contains("d-none")) $(first).focus();
  });

  function body() {
    const value = (id) => $(id).value.trim();
    const out = { port: value("#wg-instance-port"), display_name: value("#wg-instance-display-name"),
      dns: value("#wg-instance-dns"), allowed_ips: value("#wg-instance-allowed-ips"),
      mtu: value("#wg-instance-mtu"), keepalive: value("#wg-instance-keepalive"), server_ids: dialog.ticked() };
    if (!editing) Object.assign(out, { name: value("#wg-instance-name"), subnet: value("#wg-instance-subnet") });
    return out;
  }

  dialog.onSubmit(async () => {
    const data = body();
    if (!editing && !NAME_PATTERN.test(data.name)) {
      say("danger", "Name must be wg2, wg3, ... (wg1 is reserved)");
      $("#wg-instance-name").focus();
      return;
    }
    await dialog.save(editing ? "Saving…" : "Creating the instance on its servers…",
      () => (editing ? call("PUT", instanceUrl(editing.id), data) : call("POST", "/api/v1/wireguard/instances", data)),
      load);
  });
})();
