// The sub-admin access dialog of one node: every sub-admin from /get_sub_admins_for_node with a
// tick for those that have the node, the ticked ones saved to /update_node_sub_admin_access;
// the node's figures are read again afterwards for its access counts.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];
  const modal = $("#node-access-modal");
  const view = $("#nodes-view");
  if (!modal || !view || !window.NodeList || !window.UserRows || !window.DomKit) return;
  const { el } = window.DomKit;
  const { call, refreshDetails, onControl } = window.NodeList;
  const { notify, failure, succeeded } = window.UserRows;
  const list = $("#node-access-list");
  const result = $("#node-access-result");
  const save = $("#node-access-save");
  let nodeId = null;

  const say = (kind, text) => window.NodeList.say(result, kind, text);

  function choice(subAdmin) {
    const id = `node-access-${subAdmin.id}`;
    return el("label", { class: "list-group-item d-flex align-items-center gap-2", for: id },
      el("input", { class: "form-check-input m-0 node-access-choice", type: "checkbox", id,
        value: String(subAdmin.id), checked: Boolean(subAdmin.has_access) }),
      el("span", { class: "text-break", text: subAdmin.name }));
  }

  async function open(node) {
    nodeId = node.id;
    delete modal.dataset.ready;
    $("#node-access-summary").textContent = node.name;
    result.className = "alert mt-3 mb-0 d-none text-break";
    list.replaceChildren();
    $("#node-access-loading").classList.remove("d-none");
    save.disabled = true;
    bootstrap.Modal.getOrCreateInstance(modal).show();
    const reply = await call("GET", `/get_sub_admins_for_node/${encodeURIComponent(node.id)}`);
    if (nodeId !== node.id) return;
    $("#node-access-loading").classList.add("d-none");
    if (!succeeded(reply) || !Array.isArray(reply.body.sub_admins)) {
      say("danger", failure(reply));
      return;
    }
    const subAdmins = reply.body.sub_admins;
    if (subAdmins.length === 0) {
      list.replaceChildren(el("div", { class: "text-body-secondary small", text: "There are no sub-admins yet." }));
    } else {
      list.replaceChildren(...subAdmins.map(choice));
      save.disabled = false;
    }
    modal.dataset.ready = String(node.id);
  }

  onControl("node-access", open);

  $("#node-access-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (nodeId === null || save.disabled) return;
    const ids = $$(".node-access-choice", list).filter((e) => e.checked).map((e) => Number(e.value));
    save.disabled = true;
    const reply = await call("POST", `/update_node_sub_admin_access/${encodeURIComponent(nodeId)}`,
      { sub_admin_ids: ids });
    save.disabled = false;
    if (!succeeded(reply)) {
      say("danger", failure(reply));
      return;
    }
    bootstrap.Modal.getOrCreateInstance(modal).hide();
    notify("success", reply.body.message);
    await refreshDetails(nodeId);
  });
})();
