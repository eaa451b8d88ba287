// What the router pages' sections share: the api/routing/ calls (the CSRF token through
// static/panel.js) and the operator messages of their replies.
(function () {
  "use strict";

  function base() {
    const holder = document.querySelector("[data-api-base]");
    return holder ? holder.dataset.apiBase.replace(/\/+$/, "") : "/api/routing";
  }

  // The full URL of an endpoint below api/routing/ ("nodes/list").
  function url(path) {
    return base() + "/" + String(path).replace(/^\/+/, "");
  }

  // { ok, status, url, body } of a GET with the query `params` (an object).
  async function get(path, params) {
    const query = params ? "?" + new URLSearchParams(params).toString() : "";
    const response = await Panel.request(url(path) + query, { headers: { Accept: "application/json" } });
    return { ok: response.ok, status: response.status, url: response.url, body: await Panel.replyBody(response) };
  }

  // { ok, status, url, body } of a JSON POST.
  function post(path, data) {
    return Panel.postJson(url(path), data === undefined ? {} : data);
  }

  // Shows a reply's `message` as it came (success in green, a refusal or failure in red); a
  // reply that is not JSON (the guard's redirect to the sign-in page, a 500) says so.
  function showMessage(reply, where) {
    const box = where || document.getElementById("routing-messages");
    if (!box) return;
    let text;
    let good;
    if (reply && reply.body && typeof reply.body === "object") {
      good = reply.body.success !== false && reply.ok;
      text = reply.body.message || reply.body.error || (good ? "Done." : "Failed.");
    } else {
      good = false;
      text = reply && reply.status === 404 ? "Not found." : "The panel did not answer as expected; reload the page.";
    }
    const alert = DomKit.el("div", { class: "alert alert-dismissible fade show py-2 " + (good ? "alert-success" : "alert-danger"), role: "alert" },
      DomKit.el("span", { text }),
      DomKit.el("button", { type: "button", class: "btn-close py-2", "data-bs-dismiss": "alert", "aria-label": "Close" }));
    box.prepend(alert);
    while (box.children.length > 4) box.lastElementChild.remove();
  }

  // The targets a rule or a mapping can send to: direct, block, the active outbounds and the
  // load balancers (from groups/list), as [{ value, label, group }]. Only direct and block when
  // that list cannot be read.
  async function targets() {
    const out = [
      { value: "direct", label: "Direct", group: "" },
      { value: "block", label: "Block", group: "" },
    ];
    try {
      const reply = await get("groups/list");
      if (reply.ok && reply.body && typeof reply.body === "object") {
        for (const node of reply.body.available_nodes || []) {
          out.push({ value: node.tag, label: node.tag, group: "Outbounds" });
        }
        for (const group of reply.body.groups || []) {
          out.push({ value: group.name, label: group.name, group: "Load balancers" });
        }
      }
    } catch {
      // direct and block only
    }
    return out;
  }

  // Fills a <select> with the targets, grouped, `current` selected (added as "not available"
  // when it is none of them); `empty` (a label) first offers the empty value.
  function fillTargets(select, list, current, empty) {
    select.replaceChildren();
    if (empty) select.append(DomKit.el("option", { value: "", text: empty }));
    const groups = new Map();
    for (const target of list) {
      if (!target.group) {
        select.append(DomKit.el("option", { value: target.value, text: target.label }));
        continue;
      }
      if (!groups.has(target.group)) {
        groups.set(target.group, DomKit.el("optgroup", { label: target.group }));
        select.append(groups.get(target.group));
      }
      groups.get(target.group).append(DomKit.el("option", { value: target.value, text: target.label }));
    }
    const value = current || "";
    if (value && !list.some((t) => t.value === value)) {
      select.append(DomKit.el("option", { value, text: value + " (not available)" }));
    }
    select.value = value;
  }

  // Calls `callback` whenever the targets may have changed: the load balancer list was read again
  // after a change of the outbounds or load balancers (its section counts its reads in
  // data-loads; the first read is the page's own), or someone sent "routing:changed".
  function onTargetsChanged(callback) {
    document.addEventListener("routing:changed", () => callback());
    const groups = document.getElementById("routing-groups");
    if (!groups || !window.MutationObserver) return;
    new MutationObserver(() => {
      if (Number(groups.dataset.loads || 0) > 1) callback();
    }).observe(groups, { attributes: true, attributeFilter: ["data-loads"] });
  }

  window.Routing = { url, get, post, showMessage, targets, fillTargets, onTargetsChanged };
})();
