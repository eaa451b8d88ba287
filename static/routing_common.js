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

  window.Routing = { url, get, post, showMessage };
})();
