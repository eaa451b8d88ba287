// The WireGuard instance dialog: creating an instance (the first free wgN as its name, the
// address range that /api/v1/wireguard/suggest_subnet offers) or editing one (read from
// /api/v1/wireguard/instances/<id>; its name and range stay), with the servers that run it
// ticked among the main server and the nodes of /get_nodes. A server the instance has that is
// not listed now stays ticked, so a save does not drop it unseen. The route's refusals are told
// in the dialog; a success closes it and reads the list again.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#wg-instance-modal");
  if (!modal || !window.WgInstances || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { notify, failure, succeeded } = window.UserRows;
  const { call, load, onControl, instanceUrl, choicesChanged } = window.WgInstances;
  const form = $("#wg-instance-form");
  const fields = $("#wg-instance-fields");
  const result = $("#wg-instance-result");
  const submit = $("#wg-instance-submit");
  const NAME_PATTERN = /^wg([2-9]|[1-9][0-9]+)$/;
  // The instance being edited, or null while creating; `opened` tells stale replies apart.
  let editing = null;
  let opened = 0;

  function say(kind, text) {
    result.className = `alert alert-${kind} mt-3 mb-0 text-break`;
    result.textContent = text;
    result.scrollIntoView({ block: "nearest" });
  }

  const text = (value) => (value === null || value === undefined ? "" : String(value));

  function setValue(id, value) {
    $(id).value = text(value);
  }

  // The first wgN from wg2 that no listed instance has.
  function freeName(taken) {
    for (let n = 2; ; n += 1) if (!taken.includes(`wg${n}`)) return `wg${n}`;
  }

  // One checkbox per server: the main server, each node, then the instance's other servers.
  function drawServers(nodes, current, display) {
    const choices = [{ value: "main", label: "Main server" },
      ...nodes.map((n) => ({ value: `node_${n.id}`, label: `Node: ${n.name}` }))];
    for (const value of current) {
      if (choices.some((c) => c.value === value)) continue;
      const shown = display.find((d) => d.id === value);
      choices.push({ value, label: shown ? shown.name : value });
    }
    $("#wg-instance-servers").replaceChildren(...choices.map((choice, i) => {
      const id = `wg-instance-server-${i}`;
      return el("div", { class: "form-check" },
        el("input", { class: "form-check-input wg-instance-server", type: "checkbox", id, value: choice.value,
          checked: current.includes(choice.value) }),
        el("label", { class: "form-check-label", for: id, text: choice.label }));
    }));
  }

  function ticked() {
    return $$(".wg-instance-server", form).filter((box) => box.checked).map((box) => box.value);
  }

  async function open(instance) {
    const mine = ++opened;
    editing = instance;
    form.reset();
    delete modal.dataset.ready;
    result.className = "alert mt-3 mb-0 d-none text-break";
    fields.classList.add("d-none");
    $("#wg-instance-loading").classList.remove("d-none");
    $("#wg-instance-title").textContent = instance ? `Edit ${instance.name}` : "Add WireGuard instance";
    $("#wg-instance-summary").textContent = instance ? `Clients get addresses from ${instance.subnet}.` : "";
    for (const part of $$(".wg-create-only", form)) part.classList.toggle("d-none", Boolean(instance));
    submit.textContent = instance ? "Save" : "Create";
    submit.disabled = true;
    bootstrap.Modal.getOrCreateInstance(modal).show();

    const [first, nodesReply] = await Promise.all([
      call("GET", instance ? instanceUrl(instance.id) : "/api/v1/wireguard/suggest_subnet"),
      call("GET", "/get_nodes")]);
    if (mine !== opened) return;
    $("#wg-instance-loading").classList.add("d-none");
    const nodes = succeeded(nodesReply) && Array.isArray(nodesReply.body.nodes) ? nodesReply.body.nodes : [];
    if (instance) {
      if (!succeeded(first) || !first.body.instance) {
        say("danger", failure(first));
        return;
      }
      const stored = first.body.instance;
      setValue("#wg-instance-port", stored.port);
      setValue("#wg-instance-display-name", stored.display_name);
      setValue("#wg-instance-dns", stored.dns);
      setValue("#wg-instance-allowed-ips", stored.allowed_ips);
      setValue("#wg-instance-mtu", stored.mtu);
      setValue("#wg-instance-keepalive", stored.keepalive);
      drawServers(nodes, stored.servers || [], stored.servers_display || []);
    } else {
      setValue("#wg-instance-name", freeName(window.WgInstances.names()));
      const hint = $("#wg-instance-subnet-hint");
      if (succeeded(first) && first.body.subnet) {
        setValue("#wg-instance-subnet", first.body.subnet);
        hint.textContent = "A range no other instance uses.";
      } else {
        hint.textContent = failure(first);
      }
      drawServers(nodes, ["main"], []);
    }
    if (!succeeded(nodesReply)) say("warning", `The nodes could not be read: ${failure(nodesReply)}`);
    fields.classList.remove("d-none");
    submit.disabled = false;
    modal.dataset.ready = instance ? String(instance.id) : "new";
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
      mtu: value("#wg-instance-mtu"), keepalive: value("#wg-instance-keepalive"), server_ids: ticked() };
    if (!editing) Object.assign(out, { name: value("#wg-instance-name"), subnet: value("#wg-instance-subnet") });
    return out;
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (submit.disabled) return;
    const data = body();
    // The route stores the other fields before it looks at the servers: refused here first.
    if (data.server_ids.length === 0) {
      say("danger", "Select at least one server");
      return;
    }
    if (!editing && !NAME_PATTERN.test(data.name)) {
      say("danger", "Name must be wg2, wg3, ... (wg1 is reserved)");
      $("#wg-instance-name").focus();
      return;
    }
    submit.disabled = true;
    say("info", editing ? "Saving…" : "Creating the instance on its servers…");
    const reply = editing ? await call("PUT", instanceUrl(editing.id), data)
      : await call("POST", "/api/v1/wireguard/instances", data);
    submit.disabled = false;
    if (!succeeded(reply)) {
      say("danger", failure(reply));
      return;
    }
    bootstrap.Modal.getOrCreateInstance(modal).hide();
    notify(/warnings/.test(reply.body.message) ? "warning" : "success", reply.body.message);
    await load();
    choicesChanged();
  });
})();
