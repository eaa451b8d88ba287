// The OpenVPN server.conf editor of the Nodes view: the main server's file (/get_server_conf,
// /save_server_conf) from the view's button of the main server's server.conf, a node's (/get_node_conf,
// /save_node_conf) from its menu. The text is read afresh each time the dialog opens and saved
// whole; the reply tells whether OpenVPN was restarted. Everything from the data is put in as text.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#server-conf-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { call, onControl } = window.NodeList;
  const { failure, succeeded } = window.UserRows;
  const text = $("#server-conf-text");
  const save = $("#server-conf-save");
  const reply = $("#server-conf-reply");
  const enc = encodeURIComponent;
  // What is being edited: { name, read, write } (the node's routes or the main server's).
  let target = null;

  function tell(kind, message) {
    reply.replaceChildren(el("div", { class: `alert alert-${kind} py-2 text-break`,
      role: kind === "danger" ? "alert" : null, text: message }));
  }

  async function read() {
    const shown = target;
    delete modal.dataset.ready;
    text.disabled = true;
    save.disabled = true;
    tell("info", "Reading the configuration…");
    const answer = await call("GET", shown.read);
    if (target !== shown) return;
    if (succeeded(answer) && typeof answer.body.content === "string") {
      reply.replaceChildren();
      text.value = answer.body.content;
      text.hidden = false;
      text.disabled = false;
      save.disabled = false;
      modal.dataset.ready = "loaded";
    } else {
      // Nothing to edit: the dialog says why, with no empty box under it.
      text.value = "";
      text.hidden = true;
      // The route's own "Could not read config: " would say it twice.
      const why = failure(answer).replace(/^Could not read config: /, "");
      tell("danger", `The configuration could not be read: ${why}`);
      modal.dataset.ready = "failed";
    }
  }

  function open(chosen) {
    target = chosen;
    $("#server-conf-title").textContent = `OpenVPN configuration of ${chosen.name}`;
    $("#server-conf-server").textContent = chosen.name;
    text.value = "";
    bootstrap.Modal.getOrCreateInstance(modal).show();
    read();
  }

  save.addEventListener("click", async () => {
    if (!target || save.dataset.busy) return;
    const saving = target;
    save.dataset.busy = "1";
    save.disabled = true;
    text.readOnly = true;
    delete modal.dataset.saved;
    tell("info", "Saving and restarting OpenVPN…");
    const answer = await call("POST", saving.write, { content: text.value });
    delete save.dataset.busy;
    save.disabled = false;
    text.readOnly = false;
    if (target !== saving) return;
    if (succeeded(answer)) {
      // A node whose restart failed keeps the new text: said as a warning.
      const restarted = !/failed to restart/i.test(answer.body.message || "");
      tell(restarted ? "success" : "warning", answer.body.message || "Saved.");
    } else {
      tell("danger", failure(answer));
    }
    modal.dataset.saved = succeeded(answer) ? "1" : "0";
  });

  $("#server-conf-reload").addEventListener("click", () => target && read());
  modal.addEventListener("hidden.bs.modal", (event) => {
    if (event.target === modal) target = null;
  });

  onControl("node-conf", (node) => open({ name: node.name,
    read: `/get_node_conf/${enc(node.id)}`, write: `/save_node_conf/${enc(node.id)}` }));
  const main = $("#main-conf-button");
  if (main) {
    main.addEventListener("click", () => open({ name: "the main server",
      read: "/get_server_conf", write: "/save_server_conf" }));
  }
})();
