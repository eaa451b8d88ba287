// What the page scripts share for building their parts: elements made from text (nothing from
// the data is parsed as HTML), and copying a text to the clipboard, with the old way for pages
// that are not a secure context.
(function () {
  "use strict";

  // el("a", { class: "btn", href: url, text: "Open" }, child...): attributes with the value
  // null, undefined or false are left out, true gives an empty attribute.
  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
      if (value === null || value === undefined || value === false) continue;
      if (name === "text") node.textContent = value;
      else if (name === "class") node.className = value;
      else node.setAttribute(name, value === true ? "" : value);
    }
    for (const child of children) if (child) node.append(child);
    return node;
  }

  // True when the text reached the clipboard. The old way selects it in a hidden box inside
  // `holder` (an open dialog keeps the focus inside itself).
  async function copyText(text, holder = document.body) {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch {
      // the fallback below
    }
    const box = el("textarea", { class: "position-fixed top-0 start-0 opacity-0", readonly: true });
    box.value = text;
    holder.append(box);
    box.select();
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    box.remove();
    return done;
  }

  window.DomKit = { el, copyText };
})();
