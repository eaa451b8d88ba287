// The choice lists of the user dialogs (nodes, WireGuard instances, sing-box inbounds): reading
// a list from its route, and rendering it as checkboxes of one form field.
(function () {
  "use strict";

  function label(kind, item) {
    if (kind === "nodes") return item.ip_address ? `${item.name} (${item.ip_address})` : item.name;
    if (kind === "instances") return item.display_name || item.name;
    return item.display_name ? `${item.display_name} (${item.type})` : `${item.tag} (${item.type})`;
  }

  function value(kind, item) {
    if (kind === "nodes") return String(item.id);
    if (kind === "instances") return item.name;
    return item.tag;
  }

  // The list `kind` of the route's reply; null when the route is absent or refuses. The main
  // WireGuard interface has its own switch and is left out.
  async function read(source, kind) {
    let items = null;
    try {
      const { ok, body } = await Panel.sendJson("GET", source);
      if (ok && body && typeof body === "object" && body.success && Array.isArray(body[kind])) items = body[kind];
    } catch {
      items = null;
    }
    if (items && kind === "instances") items = items.filter((item) => !item.is_default);
    return items;
  }

  // Fills the picker's .picker-choices with one checkbox per choice {value, label, checked},
  // named by the picker's data-field; the picker shows only when it has a choice.
  function render(picker, choices) {
    const box = picker.querySelector(".picker-choices");
    box.replaceChildren();
    choices.forEach((choice, i) => {
      const id = `${picker.id}-${i}`;
      const wrap = document.createElement("div");
      wrap.className = "form-check";
      const input = document.createElement("input");
      input.className = "form-check-input";
      input.type = "checkbox";
      input.id = id;
      input.name = picker.dataset.field;
      input.value = choice.value;
      input.checked = Boolean(choice.checked);
      const text = document.createElement("label");
      text.className = "form-check-label";
      text.htmlFor = id;
      text.textContent = choice.label;
      wrap.append(input, text);
      box.append(wrap);
    });
    picker.classList.toggle("d-none", choices.length === 0);
  }

  window.UserPickers = { label, value, read, render };
})();
