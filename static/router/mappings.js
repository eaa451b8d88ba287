// The router page's mappings section: the main server's sing-box inbounds (mappings/list) and
// the client address ranges found now (ranges/list), each with a target picker whose change is
// stored at once (mappings/set, ranges/set; "Not routed" unroutes). Every reply's message is
// shown as it comes, and both lists are read again afterwards; they are also read again when
// another section says the router changed (Routing.onChanged).
(function () {
  "use strict";

  const el = (...args) => DomKit.el(...args);
  const NOT_ROUTED = "Not routed";
  let targets = [];

  function empty(text) {
    return el("li", { class: "list-group-item text-body-secondary small", text });
  }

  // One row: what is mapped (a title, a detail line) and its picker.
  function row(kind, key, title, detail, current, send) {
    const id = `routing-${kind}-target-${key.replace(/[^A-Za-z0-9_-]/g, "-")}`;
    const select = el("select", { class: "form-select form-select-sm routing-mapping-target", id });
    Routing.fillTargets(select, targets, current || "", NOT_ROUTED);
    select.addEventListener("change", async () => {
      select.disabled = true;
      const reply = await send(select.value);
      Routing.showMessage(reply);
      await load();
      if (Routing.succeeded(reply)) Routing.changed("mappings");
    });
    const state = current
      ? el("span", { class: "badge text-bg-success routing-mapping-state", text: "Routed" })
      : el("span", { class: "badge text-bg-light border routing-mapping-state", text: "Not routed" });
    return el("li", { class: `list-group-item routing-${kind}-row`, "data-key": key },
      el("div", { class: "row g-2 align-items-center" },
        el("div", { class: "col-12 col-md-6 min-w-0" },
          el("div", { class: "d-flex align-items-center gap-2 flex-wrap" },
            el("span", { class: "fw-semibold text-break", dir: "auto", text: title }), state),
          el("div", { class: "small text-body-secondary text-break", dir: "ltr", text: detail })),
        el("div", { class: "col-12 col-md-6" },
          el("label", { class: "visually-hidden", for: id, text: `Target of ${title}` }), select)));
  }

  function inboundRows(list) {
    const holder = document.getElementById("routing-inbound-rows");
    holder.replaceChildren();
    if (!list.length) holder.append(empty("No sing-box inbound is served by the main server."));
    for (const inbound of list) {
      holder.append(row("inbound", String(inbound.inbound_id), inbound.tag, inbound.type,
        inbound.target, (target) => Panel.postForm(Routing.url("mappings/set"),
          { singbox_inbound_id: inbound.inbound_id, target })));
    }
  }

  function rangeRows(list) {
    const holder = document.getElementById("routing-range-rows");
    holder.replaceChildren();
    if (!list.length) holder.append(empty("No client address range is found on this server."));
    for (const range of list) {
      holder.append(row("range", range.key, range.label, `${range.protocol} · ${range.range}`,
        range.target, (target) => Panel.postForm(Routing.url("ranges/set"),
          { protocol: range.protocol, range_value: range.range, label: range.label, target })));
    }
  }

  function usable(reply) {
    return reply.ok && reply.body && typeof reply.body === "object" && reply.body.success;
  }

  async function load() {
    const [inbounds, ranges, list] = await Promise.all([
      Routing.get("mappings/list"), Routing.get("ranges/list"), Routing.targets()]);
    targets = list;
    if (usable(inbounds)) inboundRows(inbounds.body.inbounds);
    else Routing.showMessage(inbounds);
    if (usable(ranges)) rangeRows(ranges.body.ranges);
    else Routing.showMessage(ranges);
    const section = document.getElementById("routing-mappings");
    section.dataset.loads = String(Number(section.dataset.loads || 0) + 1);
  }

  function start() {
    if (!document.getElementById("routing-mappings")) return;
    document.getElementById("routing-mappings-refresh").addEventListener("click", () => load());
    Routing.onChanged(({ what }) => {
      if (what !== "mappings") load();
    });
    load();
  }

  window.RoutingMappings = { load };
  start();
})();
