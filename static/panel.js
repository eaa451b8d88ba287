// What the panel pages' scripts share: the page's CSRF token and requests that carry it.
(function () {
  "use strict";

  const SAFE_METHODS = ["GET", "HEAD", "OPTIONS"];

  // The session's token, from the page's <meta name="csrf-token">.
  function csrfToken() {
    const meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") : "";
  }

  // fetch() on the panel: same-origin cookies, marked as a script's request, and the token in
  // the X-CSRFToken header of every state-changing method.
  function request(url, options = {}) {
    const method = (options.method || "GET").toUpperCase();
    const headers = new Headers(options.headers || {});
    headers.set("X-Requested-With", "XMLHttpRequest");
    if (!SAFE_METHODS.includes(method)) headers.set("X-CSRFToken", csrfToken());
    return fetch(url, { credentials: "same-origin", ...options, method, headers });
  }

  // The body of a reply: parsed JSON when it says so, else its text.
  async function replyBody(response) {
    const type = response.headers.get("Content-Type") || "";
    return type.includes("application/json") ? response.json() : response.text();
  }

  // The parts of a reply a page needs: its status, the URL it came from after any redirect,
  // and its body.
  async function reply(response) {
    return { ok: response.ok, status: response.status, url: response.url,
      body: await replyBody(response) };
  }

  // Sends `data` (when given) as JSON with `method`, the token in X-CSRFToken whatever the
  // method; { ok, status, url, body } with the reply's parsed body.
  async function sendJson(method, url, data) {
    const headers = { Accept: "application/json", "X-CSRFToken": csrfToken() };
    if (data !== undefined) headers["Content-Type"] = "application/json";
    const response = await request(url, {
      method,
      headers,
      body: data === undefined ? undefined : JSON.stringify(data),
    });
    return reply(response);
  }

  // POSTs `data` as JSON, as sendJson.
  function postJson(url, data) {
    return sendJson("POST", url, data);
  }

  // POSTs a <form> element, its FormData, or an object of fields, as a form (multipart for an
  // element or FormData, so that file inputs go too); { ok, status, url, body } as postJson.
  async function postForm(url, form) {
    let body;
    if (form instanceof HTMLFormElement) {
      body = new FormData(form);
    } else if (form instanceof FormData) {
      body = form;
    } else {
      body = new URLSearchParams();
      for (const [name, value] of Object.entries(form || {})) {
        for (const one of Array.isArray(value) ? value : [value]) body.append(name, one);
      }
    }
    if (!body.has("csrf_token")) body.append("csrf_token", csrfToken());
    const response = await request(url, {
      method: "POST",
      headers: { Accept: "application/json" },
      body,
    });
    return reply(response);
  }

  // The navigation's count of tickets with news (hidden at none), read again on every call; the
  // count's reply when it was read.
  async function refreshTicketBadge() {
    const badge = document.getElementById("tickets-unread-badge");
    if (!badge || !badge.dataset.countUrl) return null;
    let count = 0;
    try {
      const response = await request(badge.dataset.countUrl, { headers: { Accept: "application/json" } });
      const body = response.ok ? await replyBody(response) : null;
      count = Math.max(0, Number(body && body.unread_count) || 0);
    } catch {
      count = 0;
    }
    badge.querySelector(".badge-count").textContent = String(count);
    badge.classList.toggle("d-none", count === 0);
    badge.dataset.count = String(count);
    // Where the menu is folded away (a phone), its button carries the count too.
    const folded = document.getElementById("menu-tickets-badge");
    if (folded) {
      folded.textContent = String(count);
      folded.classList.toggle("d-none", count === 0);
      const toggler = folded.closest(".navbar-toggler");
      if (toggler) {
        toggler.setAttribute("aria-label", count === 0 ? "Menu" : `Menu, ${count} new tickets`);
      }
    }
    return count;
  }

  // ---- Where the focus goes when a dialog closes ----

  // A control a person can reach now: in the document and shown.
  function reachable(element) {
    return Boolean(element && element.isConnected && element.getClientRects().length &&
      !element.closest("[inert]"));
  }

  // The control that opened a dialog, found again when the list it was in has been drawn anew
  // meanwhile (by the entry's user name and the control's class), and, for an entry of a menu
  // that has closed, the menu's own button.
  function openerNow(opener) {
    let control = opener.element;
    if (!control.isConnected && opener.entry && opener.kind) {
      const entries = document.querySelectorAll(`[data-username="${CSS.escape(opener.entry)}"]`);
      control = [...entries].map((e) => e.querySelector(`.${CSS.escape(opener.kind)}`))
        .find(reachable) || [...entries].map((e) => e.querySelector(`.${CSS.escape(opener.kind)}`))
        .find(Boolean) || control;
    }
    const menu = control.closest && control.closest(".dropdown-menu");
    if (menu && !reachable(control)) {
      const toggle = menu.parentElement.querySelector("[data-bs-toggle=dropdown]");
      if (toggle) control = toggle;
    }
    return control;
  }

  // Closing a dialog puts the focus back on the control that opened it (a dialog's script may
  // name another place, as dialog.panelReturnFocus, a function giving the element), so that a
  // keyboard goes on from where it was instead of from the top of the page.
  document.addEventListener("show.bs.modal", (event) => {
    const modal = event.target;
    const element = event.relatedTarget || document.activeElement;
    if (!element || element === document.body || modal.contains(element)) return;
    const entry = element.closest("[data-username]");
    modal.panelOpener = { element, entry: entry && entry.dataset.username,
      kind: [...element.classList].find((c) => /^user-/.test(c)) };
  });
  document.addEventListener("hidden.bs.modal", (event) => {
    const modal = event.target;
    const chosen = typeof modal.panelReturnFocus === "function" ? modal.panelReturnFocus() : null;
    modal.panelReturnFocus = null;
    const opener = modal.panelOpener;
    modal.panelOpener = null;
    const target = reachable(chosen) ? chosen : opener && openerNow(opener);
    if (reachable(target)) target.focus();
  });

  // The main server by the one name every page gives it: the name its downloads carry (the
  // panel's setting), whatever a listing calls it; `serverName` names a listed server by it
  // where the listing means the main server ("main").
  const mainServerName = (document.body && document.body.dataset.mainServerName) || "main server";
  const serverName = (id, name) => (id === "main" ? mainServerName : name);
  // Markup kept once rendered for every page (the settings' cards) names it here.
  for (const e of document.querySelectorAll("[data-main-server-text]")) e.textContent = mainServerName;

  window.Panel = { csrfToken, request, replyBody, sendJson, postJson, postForm, refreshTicketBadge,
    mainServerName, serverName };
  refreshTicketBadge();
})();
