// What the router pages' sections share: the api/routing/ calls (the CSRF token through
// static/panel.js), the operator messages of their replies, the target pickers, the busy state of
// a button, the page-wide "something changed" signal, and the toolbar's forced apply.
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

  // A reply that is not the endpoint's JSON (the sign-in page after the guard's redirect, a
  // network failure) comes back with ok false and a text body.
  async function settle(promise) {
    try {
      return await promise;
    } catch (error) {
      return { ok: false, status: 0, url: "", body: String(error && error.message || error) };
    }
  }

  // { ok, status, url, body } of a GET with the query `params` (an object).
  async function get(path, params) {
    const query = params ? "?" + new URLSearchParams(params).toString() : "";
    return settle((async () => {
      const response = await Panel.request(url(path) + query, { headers: { Accept: "application/json" } });
      return { ok: response.ok, status: response.status, url: response.url, body: await Panel.replyBody(response) };
    })());
  }

  // { ok, status, url, body } of a JSON POST.
  function post(path, data) {
    return settle(Panel.postJson(url(path), data === undefined ? {} : data));
  }

  // True when the reply is the endpoint's JSON saying it succeeded.
  function succeeded(reply) {
    return Boolean(reply && reply.ok && reply.body && typeof reply.body === "object" && reply.body.success !== false);
  }

  // Shows a reply's `message` as it came (success in green, a refusal or failure in red); a
  // reply that is not JSON (the guard's redirect to the sign-in page, a 500) says so. A success
  // is also told to the page (changed()).
  function showMessage(reply, where) {
    const box = where || document.getElementById("routing-messages");
    if (!box) return;
    let text;
    let good;
    if (reply && reply.body && typeof reply.body === "object") {
      good = reply.body.success !== false && reply.ok;
      text = reply.body.message || reply.body.error || (good ? "Done." : "Failed.");
    } else if (reply && reply.status === 404) {
      good = false;
      text = "Not found.";
    } else if (reply && reply.url && /\/login(\?|$)/.test(reply.url)) {
      good = false;
      text = "Your session has ended; sign in again.";
    } else {
      good = false;
      text = "The panel did not answer as expected; reload the page.";
    }
    const alert = DomKit.el("div", { class: "alert alert-dismissible fade show py-2 " + (good ? "alert-success" : "alert-danger"), role: "alert" },
      DomKit.el("span", { class: "routing-message-text", text }),
      DomKit.el("button", { type: "button", class: "btn-close py-2", "data-bs-dismiss": "alert", "aria-label": "Close" }));
    box.prepend(alert);
    while (box.children.length > 4) box.lastElementChild.remove();
    // A change went through: the sections that show the router read it again.
    if (good) changed("reply");
  }

  // Marks a button as working (disabled, its spinner shown when it has one) or done.
  function busy(button, on) {
    if (!button) return;
    button.disabled = Boolean(on);
    if (on) button.setAttribute("aria-busy", "true");
    else button.removeAttribute("aria-busy");
    const spinner = button.querySelector(".spinner-border");
    if (spinner) spinner.classList.toggle("d-none", !on);
  }

  // The sections tell each other that the router changed (an outbound, rule, mapping...), so
  // that those showing it read it again; `what` names the kind of change.
  function changed(what) {
    document.dispatchEvent(new CustomEvent("routing:changed", { detail: { what: what || "" } }));
  }
  function onChanged(handler) {
    document.addEventListener("routing:changed", (event) => handler(event.detail || {}));
  }

  // The targets that traffic can be sent to now: "direct", "block", the active outbounds' tags
  // and the load balancers' names, in that order.
  async function targets() {
    const [nodes, groups] = await Promise.all([get("nodes/list"), get("groups/list")]);
    const out = ["direct", "block"];
    if (succeeded(nodes)) {
      for (const node of nodes.body.nodes || []) if (node.is_active) out.push(node.tag);
    }
    if (succeeded(groups)) {
      for (const group of groups.body.groups || []) out.push(group.name);
    }
    return out;
  }

  // Fills a <select> with the targets (and `empty`, an option of value "" with that text, first
  // when given), `current` selected; a current target no longer valid stays listed, marked.
  function fillTargets(select, list, current, empty) {
    select.replaceChildren();
    if (empty !== undefined) select.append(DomKit.el("option", { value: "", text: empty }));
    const names = list.slice();
    if (current && !names.includes(current)) names.push(current);
    for (const name of names) {
      const label = list.includes(name) ? name : name + " (not available)";
      select.append(DomKit.el("option", { value: name, text: label }));
    }
    select.value = current || (empty !== undefined ? "" : names[0] || "");
  }

  // "1.5 MB" for a count of bytes, "120 KB/s" for bytes per second (units of 1024).
  const UNITS = ["B", "KB", "MB", "GB", "TB"];
  function bytes(count) {
    let value = Math.max(0, Number(count) || 0);
    let unit = 0;
    while (value >= 1024 && unit < UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const text = unit === 0 ? String(Math.round(value)) : value.toFixed(value >= 100 ? 0 : value >= 10 ? 1 : 2);
    return text + " " + UNITS[unit];
  }
  function speed(perSecond) {
    return bytes(perSecond) + "/s";
  }

  // Fills a <select> with the geosite categories of the page (two groups, services and games),
  // `current` selected.
  function fillGeosite(select, current) {
    const source = document.getElementById("routing-geosite-options");
    select.replaceChildren();
    if (source) select.append(source.content.cloneNode(true));
    if (current) select.value = current;
  }

  // The toolbar's forced apply: the configuration rebuilt and sing-box reloaded.
  function wireApply() {
    const button = document.getElementById("routing-apply");
    if (!button) return;
    button.addEventListener("click", async () => {
      busy(button, true);
      const reply = await post("apply");
      busy(button, false);
      showMessage(reply);
    });
  }

  window.Routing = { url, get, post, showMessage, succeeded, busy, changed, onChanged, targets, fillTargets,
    fillGeosite, bytes, speed };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wireApply);
  else wireApply();
})();
