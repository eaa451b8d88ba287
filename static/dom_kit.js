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

  // Every time the panel shows is the server's wall-clock time, in the zone the server runs in
  // (the one its stored dates, check times, logs and backup names use), whatever the browser's
  // own zone. The server sends times either as its plain local fields ("2026-12-29 03:42:43",
  // "2026-12-29T03:42:43.5") or as an instant with its offset ("2026-12-29T00:12:43Z").
  const SERVER_ZONE = "Asia/Tehran";
  const ZONED = /(Z|[+-]\d{2}:?\d{2})$/i;
  const PLAIN = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})(:\d{2})?(\.\d+)?$/;
  const fieldsFormat = new Intl.DateTimeFormat("en-CA", {
    timeZone: SERVER_ZONE, hourCycle: "h23", year: "numeric", month: "2-digit", day: "2-digit",
    hour: "2-digit", minute: "2-digit", second: "2-digit",
  });

  // "YYYY-MM-DD HH:MM" (with ":SS" when `seconds`) in the server's zone, and the zone's name
  // after it when `zone`; a text that is no time is given back as it is, and "" for none.
  function serverTime(value, { seconds = false, zone = false } = {}) {
    const text = value === null || value === undefined ? "" : String(value).trim();
    if (!text) return "";
    let fields = null;
    const plain = PLAIN.exec(text);
    if (plain) {
      fields = { date: plain[1], minute: plain[2], second: plain[3] || ":00" };
    } else if (ZONED.test(text)) {
      const instant = new Date(text);
      if (!Number.isNaN(instant.getTime())) {
        const p = Object.fromEntries(fieldsFormat.formatToParts(instant).map((x) => [x.type, x.value]));
        fields = { date: `${p.year}-${p.month}-${p.day}`, minute: `${p.hour}:${p.minute}`, second: `:${p.second}` };
      }
    }
    if (!fields) return text;
    const shown = `${fields.date} ${fields.minute}${seconds ? fields.second : ""}`;
    return zone ? `${shown} ${SERVER_ZONE}` : shown;
  }

  // Each ".server-zone" mark beside a heading names the zone of the times under it.
  function markZones() {
    for (const mark of document.querySelectorAll(".server-zone")) mark.textContent = `(${SERVER_ZONE})`;
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", markZones);
  else markZones();

  // A library that a page fetches the first time it needs it (the QR codes', the charts'):
  // resolves to window[name] once the script at `src` has run; a failed fetch is tried again on
  // the next call.
  const libraries = new Map();
  function library(name, src) {
    if (window[name]) return Promise.resolve(window[name]);
    if (!libraries.has(name)) {
      const loading = new Promise((resolve, reject) => {
        if (!src) throw new Error(`this page has no ${name}`);
        const script = el("script", { src });
        script.addEventListener("load", () => (window[name] ? resolve(window[name]) : reject(new Error(`no ${name} in ${src}`))));
        script.addEventListener("error", () => {
          script.remove();
          reject(new Error(`${src} could not be loaded`));
        });
        document.head.append(script);
      });
      loading.catch(() => libraries.delete(name));
      libraries.set(name, loading);
    }
    return libraries.get(name);
  }

  window.DomKit = { el, copyText, serverTime, SERVER_ZONE, library };
})();
