// The repair controls of a node in the Nodes view: "Debug and fix" opens a dialog that runs
// /debug_and_fix_node and shows its step log line by line; the "Clean up" button of a node whose
// set-up failed (status "error") asks first, then starts /cleanup_failed_node, and the list is
// read again until the node has gone. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#node-repair-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { call, onControl, load } = window.NodeList;
  const { failure, succeeded, notify, confirm } = window.UserRows;
  const steps = $("#node-repair-steps");
  const start = $("#node-repair-start");
  const enc = encodeURIComponent;
  const CLEANUP_POLL_MS = 3000;
  const CLEANUP_POLLS = 10;

  // How each kind of entry looks: the badge's colour and words.
  const KINDS = {
    info: ["secondary", "Step"],
    success: ["success", "OK"],
    warning: ["warning", "Warning"],
    error: ["danger", "Error"],
    final: ["primary", "Result"],
  };
  let node = null;

  function entry(item) {
    const status = String(item && item.status);
    const [kind, label] = KINDS[status] || ["secondary", status];
    const final = status === "final";
    return el("li", { class: `list-group-item d-flex align-items-start gap-2 node-repair-step${final ? " fw-semibold" : ""}`,
      "data-status": status },
    el("span", { class: `badge text-bg-${kind} flex-shrink-0 node-repair-kind`, text: label }),
    el("span", { class: "text-break node-repair-message", text: String(item && item.message) }));
  }

  async function run() {
    const id = node.id;
    delete modal.dataset.ready;
    start.disabled = true;
    steps.replaceChildren();
    $("#node-repair-reply").replaceChildren();
    $("#node-repair-running").classList.remove("d-none");
    const reply = await call("POST", `/debug_and_fix_node/${enc(id)}`);
    if (!node || node.id !== id) return;
    $("#node-repair-running").classList.add("d-none");
    start.disabled = false;
    start.textContent = "Run again";
    const body = reply.body && typeof reply.body === "object" ? reply.body : null;
    if (body && Array.isArray(body.log)) {
      steps.replaceChildren(...body.log.map(entry));
      if (!body.success) {
        $("#node-repair-reply").replaceChildren(el("div", { class: "alert alert-danger py-2 text-break", role: "alert",
          text: "The run stopped early; the last line says why." }));
      }
    } else {
      $("#node-repair-reply").replaceChildren(el("div", { class: "alert alert-danger py-2 text-break", role: "alert",
        text: failure(reply) }));
    }
    modal.dataset.ready = String(id);
    load();
  }

  function open(chosen) {
    node = chosen;
    $("#node-repair-title").textContent = `Debug and fix ${chosen.name}`;
    $("#node-repair-address").textContent = chosen.ip_address;
    $("#node-repair-reply").replaceChildren();
    $("#node-repair-running").classList.add("d-none");
    steps.replaceChildren();
    start.disabled = false;
    start.textContent = "Start";
    delete modal.dataset.ready;
    bootstrap.Modal.getOrCreateInstance(modal).show();
  }

  async function cleanup(chosen) {
    const sure = await confirm({ title: `Clean up ${chosen.name}?`,
      text: "Its set-up did not finish. The panel's WireGuard, OpenVPN and agent files are wiped from " +
        "the server, and the node is removed from the panel. This cannot be undone.",
      action: "Clean up" });
    if (!sure) return;
    const reply = await call("POST", `/cleanup_failed_node/${enc(chosen.id)}`);
    if (!succeeded(reply)) {
      notify("danger", `${chosen.name}: ${failure(reply)}`);
      return;
    }
    notify("success", `${chosen.name}: ${reply.body.message}`);
    // The work runs in the background: the list is read again until the node has left it.
    for (let i = 0; i < CLEANUP_POLLS; i++) {
      await load();
      if (!document.querySelector(`#nodes-view [data-node-id="${chosen.id}"]`)) break;
      await new Promise((resolve) => setTimeout(resolve, CLEANUP_POLL_MS));
    }
  }

  start.addEventListener("click", () => node && !start.disabled && run());
  modal.addEventListener("hidden.bs.modal", (event) => {
    if (event.target === modal) node = null;
  });
  onControl("node-repair", open);
  onControl("node-cleanup", cleanup);
})();
