// The diagnosis dialog of one node: the reachability report of /debug_node_status, one step per
// test (ping over the tunnel, the port 7505 connection, the SSH login) with its result and what
// it printed.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#node-diagnosis-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { call, onControl } = window.NodeList;
  const { failure } = window.UserRows;
  const steps = $("#node-diagnosis-steps");
  const STEPS = { ping: "Ping over the tunnel", port_7505: "Connection to port 7505", ssh: "SSH login" };
  let node = null;

  function step(test) {
    const printed = [test.output, test.error].filter((t) => typeof t === "string" && t.trim()).join("\n").trim();
    return el("li", { class: "list-group-item d-flex gap-2 node-diagnosis-step", "data-test": String(test.test),
      "data-success": test.success ? "1" : "0" },
    el("div", { class: "flex-grow-1 min-w-0" },
      el("div", { class: "d-flex flex-wrap justify-content-between gap-2" },
        el("span", { class: "fw-semibold", text: STEPS[test.test] || String(test.test) }),
        el("span", { class: `badge ${test.success ? "text-bg-success" : "text-bg-danger"} node-diagnosis-result`,
          text: test.success ? "Passed" : "Failed" })),
      printed ? el("pre", { class: "small bg-body-tertiary border rounded p-2 mt-2 mb-0 text-break node-diagnosis-output",
        dir: "ltr", tabindex: "0", text: printed }) : null));
  }

  async function run() {
    const id = node.id;
    delete modal.dataset.ready;
    steps.replaceChildren();
    $("#node-diagnosis-reply").replaceChildren();
    $("#node-diagnosis-loading").classList.remove("d-none");
    $("#node-diagnosis-again").disabled = true;
    const reply = await call("GET", `/debug_node_status/${encodeURIComponent(id)}`);
    if (!node || node.id !== id) return;
    $("#node-diagnosis-loading").classList.add("d-none");
    $("#node-diagnosis-again").disabled = false;
    const body = reply.body && typeof reply.body === "object" ? reply.body : null;
    if (!reply.ok || !body || !Array.isArray(body.tests)) {
      $("#node-diagnosis-reply").replaceChildren(el("div", { class: "alert alert-danger py-2 text-break", role: "alert",
        text: failure(reply) }));
    } else {
      const tunnel = body.wg_ip ? `tunnel ${body.wg_ip}` : "no tunnel address";
      $("#node-diagnosis-summary").textContent = `${body.ip_address}, ${tunnel}, status ${body.status || "unknown"}`;
      steps.replaceChildren(...body.tests.map(step));
    }
    modal.dataset.ready = String(id);
  }

  function open(chosen) {
    node = chosen;
    $("#node-diagnosis-title").textContent = `Diagnosis of ${chosen.name}`;
    $("#node-diagnosis-summary").textContent = chosen.ip_address;
    bootstrap.Modal.getOrCreateInstance(modal).show();
    run();
  }

  onControl("node-diagnose", open);
  $("#node-diagnosis-again").addEventListener("click", () => node && run());
})();
