// The router page's rules section: the form that appends a rule, the rule cards that rules/list
// renders (their target pickers, the moves up and down that store the whole order, a deletion
// confirmed by a second click) and the Iran default's target. Every reply's message is shown
// as it comes; after each change the list is read again. Everything is read again when another
// section says the router changed (Routing.onChanged), and a change made here is told to the
// others.
(function () {
  "use strict";

  const PLACEHOLDERS = {
    domain_suffix: ["Domain suffixes", "example.com, example.org"],
    ip_cidr: ["Address ranges", "203.0.113.0/24, 2001:db8::/32"],
  };

  let rules = [];
  let targets = [];

  function box() {
    return document.getElementById("routing-rule-cards");
  }

  // Shows the category picker for site categories, the text field for the others.
  function showValueField() {
    const type = document.getElementById("routing-rule-type").value;
    const text = type !== "geosite";
    document.getElementById("routing-rule-category-box").classList.toggle("d-none", text);
    document.getElementById("routing-rule-value-box").classList.toggle("d-none", !text);
    if (text) {
      document.getElementById("routing-rule-value-label").textContent = PLACEHOLDERS[type][0];
      document.getElementById("routing-rule-value").placeholder = PLACEHOLDERS[type][1];
    }
  }

  function fillPickers() {
    const formTarget = document.getElementById("routing-rule-target");
    Routing.fillTargets(formTarget, targets, formTarget.value || "direct");
    for (const select of box().querySelectorAll("select[data-current]")) {
      Routing.fillTargets(select, targets, select.dataset.current);
    }
  }

  async function load() {
    const [reply, list] = await Promise.all([Routing.get("rules/list"), Routing.targets()]);
    targets = list;
    if (!reply.ok || !reply.body || typeof reply.body !== "object" || !reply.body.success) {
      Routing.showMessage(reply);
      return;
    }
    rules = reply.body.rules;
    box().innerHTML = reply.body.html;  // rendered by the panel, every stored value escaped
    fillPickers();
    box().dataset.loads = String(Number(box().dataset.loads || 0) + 1);
  }

  async function refreshTargets() {
    targets = await Routing.targets();
    fillPickers();
  }

  async function act(send) {
    const reply = await send();
    Routing.showMessage(reply);
    await load();
    if (Routing.succeeded(reply)) Routing.changed("rules");
    return reply;
  }

  async function addRule(event) {
    event.preventDefault();
    const type = document.getElementById("routing-rule-type").value;
    const value = type === "geosite" ? document.getElementById("routing-rule-category").value
      : document.getElementById("routing-rule-value").value;
    const target = document.getElementById("routing-rule-target").value;
    const button = document.getElementById("routing-rule-add");
    button.disabled = true;
    try {
      const reply = await act(() => Panel.postForm(Routing.url("rules/add"), { type, value, target }));
      if (reply.body && reply.body.success) document.getElementById("routing-rule-value").value = "";
    } finally {
      button.disabled = false;
    }
  }

  // The ids in list order with the rule at `index` moved by `step`.
  function movedOrder(index, step) {
    const ids = rules.map((rule) => rule.id);
    const to = index + step;
    if (to < 0 || to >= ids.length) return null;
    [ids[index], ids[to]] = [ids[to], ids[index]];
    return ids;
  }

  function onClick(event) {
    const button = event.target.closest("button");
    const row = button && button.closest(".routing-rule");
    if (!row) return;
    const id = Number(row.dataset.ruleId);
    const index = rules.findIndex((rule) => rule.id === id);
    if (button.classList.contains("routing-rule-up") || button.classList.contains("routing-rule-down")) {
      const order = movedOrder(index, button.classList.contains("routing-rule-up") ? -1 : 1);
      if (order) act(() => Routing.post("rules/reorder", { order }));
    } else if (button.classList.contains("routing-rule-delete")) {
      if (button.dataset.armed !== "1") {
        button.dataset.armed = "1";
        button.classList.replace("btn-outline-danger", "btn-danger");
        button.title = "Click again to delete";
        button.setAttribute("aria-label", "Confirm the deletion");
        setTimeout(() => {
          if (!button.isConnected) return;
          button.dataset.armed = "";
          button.classList.replace("btn-danger", "btn-outline-danger");
          button.title = "Delete";
        }, 4000);
        return;
      }
      act(() => Panel.postForm(Routing.url(`rules/${id}/delete`), {}));
    }
  }

  function onChange(event) {
    const select = event.target;
    if (select.classList.contains("routing-rule-target")) {
      const id = select.closest(".routing-rule").dataset.ruleId;
      act(() => Panel.postForm(Routing.url(`rules/${id}/set_target`), { target: select.value }));
    } else if (select.classList.contains("routing-iran-default-target")) {
      act(() => Panel.postForm(Routing.url("rules/iran_default/set_target"), { target: select.value }));
    }
  }

  function start() {
    if (!box()) return;
    document.getElementById("routing-rule-type").addEventListener("change", showValueField);
    document.getElementById("routing-rule-form").addEventListener("submit", addRule);
    box().addEventListener("click", onClick);
    box().addEventListener("change", onChange);
    Routing.fillGeosite(document.getElementById("routing-rule-category"));
    Routing.onChanged(({ what }) => {
      if (what !== "rules") load();
    });
    showValueField();
    load();
  }

  window.RoutingRules = { load, refreshTargets };
  start();
})();
