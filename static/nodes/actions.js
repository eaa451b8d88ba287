// The node rows' menu actions that need no dialog of their own: the status check, marking a
// node synchronised, the OpenVPN restart, the server.conf update, the copy of the main server's
// configuration, the OpenVPN installation, the traffic reset and the deletion (the last four
// confirmed first). Each tells its reply in a notice and brings the node's row up to date.
(function () {
  "use strict";

  const view = document.querySelector("#nodes-view");
  if (!view || !window.NodeList || !window.UserRows) return;
  const { call, load, refreshDetails, nodeOf, update } = window.NodeList;
  const { notify, confirm, failure, succeeded } = window.UserRows;

  // The route, the question asked first (none: no question) and what follows a success.
  const ACTIONS = {
    // The node's entry is read again: why a check failed, when the status changed, when it was
    // last checked.
    "node-check": { url: "/check_node_status", after: () => load() },
    // A silent agent leaves the node offline: the list is read again for its status and why.
    "node-sync": { url: "/sync_node", after: () => load(),
      failed: () => load() },
    "node-restart": { url: "/restart_node_service", after: () => load() },
    "node-patch": { url: "/update_node_config", after: () => load() },
    "node-copy": {
      url: "/copy_config_to_node",
      ask: (node) => ({ title: `Copy the main configuration to ${node.name}?`,
        text: "The main server's OpenVPN keys, certificates, server settings and client profiles " +
          "replace those on the node, and its OpenVPN is restarted. The node's status shows the outcome.",
        action: "Copy configuration" }),
      after: () => load(),
    },
    "node-install": {
      url: "/install_openvpn_on_node",
      ask: (node) => ({ title: `Install OpenVPN on ${node.name}?`,
        text: "The OpenVPN installer runs on the node as root and sets OpenVPN up afresh; users " +
          "connected to the node are cut off while it runs. The node's status shows the outcome.",
        action: "Install OpenVPN" }),
      after: () => load(),
    },
    "node-reset": {
      url: "/reset_node_traffic", method: "POST",
      ask: (node) => ({ title: `Reset the traffic of ${node.name}?`,
        text: "The node's traffic total goes back to zero. The users' own counters stay.",
        action: "Reset traffic" }),
      after: (node) => refreshDetails(node.id),
    },
    "node-delete": {
      url: "/delete_node", method: "POST",
      ask: (node) => ({ title: `Delete ${node.name}?`,
        text: "Its VPN services and files are removed from the server, and the node leaves every " +
          "user, sub-admin and extra port. Users connected to it are cut off. This cannot be undone.",
        action: "Delete node" }),
      after: (node) => update(node.id, { status: "deleting" }),
    },
  };

  // The reply's words, with the details a failure carries (the server.conf update's).
  function told(reply) {
    const body = reply.body && typeof reply.body === "object" ? reply.body : {};
    if (succeeded(reply)) return body.message || "Done.";
    return body.details && body.details !== body.message ? `${failure(reply)} ${body.details}` : failure(reply);
  }

  async function run(name, node, button) {
    const action = ACTIONS[name];
    if (action.ask && !(await confirm(action.ask(node)))) return;
    for (const e of document.querySelectorAll(`[data-node-id="${node.id}"] .node-more`)) e.disabled = true;
    view.dataset.acting = name;
    const reply = await call(action.method || "GET", `${action.url}/${encodeURIComponent(node.id)}`);
    delete view.dataset.acting;
    for (const e of document.querySelectorAll(`[data-node-id="${node.id}"] .node-more`)) e.disabled = false;
    if (succeeded(reply)) {
      const body = reply.body;
      notify("success", name === "node-check" ? `${node.name}: ${body.status}` : `${node.name}: ${told(reply)}`);
      await action.after(node, body);
    } else {
      notify("danger", `${node.name}: ${told(reply)}`);
      if (action.failed) await action.failed(node, reply.body);
    }
    if (button && document.contains(button)) button.focus();
  }

  view.addEventListener("click", (event) => {
    const button = event.target.closest(".dropdown-item");
    const node = button && nodeOf(button);
    if (!node) return;
    const name = Object.keys(ACTIONS).find((cls) => button.classList.contains(cls));
    if (name) run(name, node, button.closest(".dropdown").querySelector(".node-more"));
  });
})();
