// The sub-admin management page: the filter form (search, status, protocol check boxes) refills
// the card grid from the card list (data-cards-url) without reloading the page, while the
// counters stay as the page drew them; the address keeps the filters, so a reload shows the
// same list. The cards come rendered (and escaped) by the server. Each card's copy button puts
// its panel link on the clipboard. A session that ended sends the browser to the login page.
(function () {
  "use strict";

  const view = document.getElementById("sub-admins-view");
  if (!view || !window.Panel || !window.DomKit) return;
  const { el, copyText } = window.DomKit;

  const form = document.getElementById("sub-admin-filters");
  const grid = document.getElementById("sub-admin-grid");
  const shown = document.getElementById("sub-admins-shown");
  const protocol = document.getElementById("sa-filter-protocol");
  const clear = document.getElementById("sa-filter-clear");
  const reply = document.getElementById("sub-admins-reply");
  const SEARCH_PAUSE_MS = 300;
  let asked = 0;
  let typing = null;

  // The ticked protocols joined by commas; "all" when none is ticked.
  function protocolValue() {
    const ticked = [...form.querySelectorAll(".sa-protocol-choice:checked")].map((box) => box.value);
    return ticked.length ? ticked.join(",") : "all";
  }

  function filters() {
    protocol.value = protocolValue();
    return new URLSearchParams({
      search: form.elements.search.value.trim(),
      status: form.elements.status.value,
      protocol: protocol.value,
    });
  }

  function say(text) {
    reply.replaceChildren(el("div", { class: "alert alert-danger py-2 mb-3", role: "alert", text }));
  }

  async function refill() {
    clearTimeout(typing);
    const query = filters();
    const mine = ++asked;
    grid.setAttribute("aria-busy", "true");
    try {
      const response = await Panel.request(`${view.dataset.cardsUrl}?${query}`, {
        headers: { Accept: "application/json" },
      });
      const body = await Panel.replyBody(response);
      if (mine !== asked) return; // a newer choice is being read
      if (response.redirected && typeof body === "string") {
        location.assign(response.url);
        return;
      }
      if (!response.ok || !body || body.success !== true) {
        say(`The list could not be read (${response.status}).`);
        return;
      }
      reply.replaceChildren();
      grid.innerHTML = body.html;
      shown.textContent = String(body.count);
      const filtered = body.search !== "" || body.status !== "all" || query.get("protocol") !== "all";
      clear.classList.toggle("d-none", !filtered);
      history.replaceState(null, "", `${location.pathname}?${query}`);
      view.dataset.refills = String(Number(view.dataset.refills || 0) + 1);
    } catch {
      if (mine === asked) say("The list could not be read: the panel did not answer.");
    } finally {
      if (mine === asked) grid.removeAttribute("aria-busy");
    }
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    refill();
  });
  form.addEventListener("change", (event) => {
    if (event.target !== form.elements.search) refill();
  });
  form.elements.search.addEventListener("input", () => {
    clearTimeout(typing);
    typing = setTimeout(refill, SEARCH_PAUSE_MS);
  });
  clear.addEventListener("click", (event) => {
    event.preventDefault();
    form.elements.search.value = "";
    form.elements.status.value = "all";
    for (const box of form.querySelectorAll(".sa-protocol-choice")) box.checked = false;
    refill();
  });

  grid.addEventListener("click", async (event) => {
    const button = event.target.closest(".sub-admin-copy-link");
    if (!button) return;
    const copied = await copyText(button.dataset.link || "");
    button.classList.toggle("btn-success", copied);
    button.classList.toggle("btn-outline-secondary", !copied);
    button.title = copied ? "Copied" : "Copy failed: select the link and copy it";
    setTimeout(() => {
      button.classList.remove("btn-success");
      button.classList.add("btn-outline-secondary");
      button.title = "Copy the panel link";
    }, 1500);
  });
})();
