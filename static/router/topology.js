// The router page's topology: read from api/routing/topology with the live traffic of
// api/routing/traffic beside it, drawn as the sources (a table on wide screens, cards on phones)
// with where each is routed and its traffic, the rules in their order, and every target with
// what reaches it. Read again on Refresh and whenever another section changes the router.
(function () {
  "use strict";

  const el = (...args) => DomKit.el(...args);
  const $ = (id) => document.getElementById(id);

  const STATUS = {
    alive: { text: "alive", tone: "success" },
    dead: { text: "dead", tone: "danger" },
    unknown: { text: "untested", tone: "secondary" },
  };

  function statusBadge(status) {
    const s = STATUS[status] || STATUS.unknown;
    return el("span", { class: `badge rounded-pill text-bg-${s.tone} routing-status`, "data-status": status, text: s.text });
  }

  // What a target name is in this document: direct, block, an outbound, a load balancer, or a
  // name that matches none of them (an outbound deleted or switched off since).
  function targetKinds(doc) {
    const kinds = new Map([["direct", "direct"], ["block", "block"]]);
    for (const node of doc.nodes) kinds.set(node.tag, "outbound");
    for (const lb of doc.loadbalancers) kinds.set(lb.name, "balancer");
    return kinds;
  }

  const TARGET_TONE = { direct: "secondary", block: "danger", outbound: "primary", balancer: "info", missing: "warning" };
  const TARGET_ICON = { direct: "fa-arrow-right", block: "fa-ban", outbound: "fa-server", balancer: "fa-scale-balanced", missing: "fa-triangle-exclamation" };

  function targetBadge(name, kinds) {
    const kind = kinds.get(name) || "missing";
    return el("span", { class: `badge text-bg-${TARGET_TONE[kind]} routing-target text-truncate flex-shrink-0`, "data-kind": kind,
      title: kind === "missing" ? "Not a known outbound or load balancer now" : kind },
      el("i", { class: `fa-solid ${TARGET_ICON[kind]} me-1`, "aria-hidden": "true" }), name);
  }

  function notRouted() {
    return el("span", { class: "text-body-secondary small routing-not-routed", text: "not routed" });
  }

  function routedTo(source, kinds) {
    return source.target ? targetBadge(source.target, kinds) : notRouted();
  }

  function kindBadge(kind) {
    return el("span", { class: "badge bg-body-secondary text-body-secondary border me-2", text: kind === "inbound" ? "inbound" : "range" });
  }

  function figures(traffic, id) {
    const t = (traffic && traffic[id]) || {};
    return {
      speed: `${Routing.speed(t.speed_dl)} / ${Routing.speed(t.speed_ul)}`,
      total: `${Routing.bytes(t.total_dl)} / ${Routing.bytes(t.total_ul)}`,
    };
  }

  function sourceRow(source, kinds, traffic) {
    const f = figures(traffic, source.id);
    return el("tr", { "data-source": source.id },
      el("td", { class: "text-break" },
        el("div", {}, kindBadge(source.kind), el("span", { class: "fw-medium", text: source.label || source.id })),
        el("code", { class: "small", text: source.sub })),
      el("td", {}, routedTo(source, kinds)),
      el("td", { class: "text-end text-nowrap small", text: f.speed }),
      el("td", { class: "text-end text-nowrap small", text: f.total }));
  }

  function sourceCard(source, kinds, traffic) {
    const f = figures(traffic, source.id);
    return el("div", { class: "card routing-topology-source", "data-source": source.id },
      el("div", { class: "card-body py-2 px-3" },
        el("div", { class: "d-flex align-items-center gap-2 min-w-0" }, kindBadge(source.kind),
          el("span", { class: "fw-medium text-truncate", text: source.label || source.id })),
        el("div", { class: "d-flex align-items-center justify-content-between gap-2 mt-1" },
          el("code", { class: "small text-truncate", text: source.sub }),
          el("span", { class: "d-flex align-items-center gap-1 min-w-0" },
            el("i", { class: "fa-solid fa-arrow-right text-body-secondary small", "aria-hidden": "true" }),
            routedTo(source, kinds))),
        el("div", { class: "small text-body-secondary mt-1 d-flex flex-wrap justify-content-between gap-2" },
          el("span", { text: `Speed ↓↑ ${f.speed}` }),
          el("span", { text: `Total ${f.total}` }))));
  }

  const RULE_TYPE = { geosite: "site group", domain_suffix: "domain", ip_cidr: "address", iran_default: "Iran default" };

  function ruleItem(rule, kinds) {
    return el("li", { class: "list-group-item d-flex flex-wrap align-items-center gap-2 py-2", "data-rule": String(rule.id) },
      el("span", { class: "badge bg-body-secondary text-body-secondary border flex-shrink-0", text: RULE_TYPE[rule.type] || rule.type }),
      el("span", { class: "routing-rule-value small", text: rule.value }),
      el("span", { class: "d-flex align-items-center gap-2 ms-auto min-w-0" },
        el("i", { class: "fa-solid fa-arrow-right text-body-secondary", "aria-hidden": "true" }),
        targetBadge(rule.target, kinds)));
  }

  // Every target with what reaches it: the sources routed there and how many rules send there.
  function targetItems(doc, kinds) {
    const reach = new Map();
    const add = (name, what) => {
      if (!reach.has(name)) reach.set(name, { sources: [], rules: 0 });
      if (what) reach.get(name).sources.push(what);
      else reach.get(name).rules += 1;
    };
    for (const source of doc.sources) if (source.target) add(source.target, source.label || source.id);
    for (const rule of doc.rules) add(rule.target, null);

    const status = new Map(doc.nodes.map((n) => [n.tag, n.status]));
    const items = [];
    const item = (name, kind, detail) => {
      const r = reach.get(name) || { sources: [], rules: 0 };
      const used = [];
      if (r.sources.length) used.push(`${r.sources.length} source${r.sources.length === 1 ? "" : "s"}: ${r.sources.join(", ")}`);
      if (r.rules) used.push(`${r.rules} rule${r.rules === 1 ? "" : "s"}`);
      items.push(el("div", { class: "list-group-item py-2", "data-target": name, "data-kind": kind },
        el("div", { class: "d-flex align-items-center justify-content-between gap-2" },
          el("div", { class: "min-w-0 d-flex align-items-center gap-2" }, targetBadge(name, kinds), detail || null),
          kind === "outbound" ? statusBadge(status.get(name)) : null),
        el("div", { class: "small text-body-secondary mt-1 text-break", text: used.length ? used.join(" · ") : "nothing routed here" })));
    };
    item("direct", "direct", el("span", { class: "small text-body-secondary", text: "the server's own connection" }));
    item("block", "block", el("span", { class: "small text-body-secondary", text: "dropped" }));
    for (const lb of doc.loadbalancers) {
      const members = el("span", { class: "small text-body-secondary text-truncate min-w-0" });
      lb.nodes.forEach((tag, i) => {
        if (i) members.append(", ");
        const state = kinds.get(tag) === "outbound" ? status.get(tag) : "missing";
        members.append(el("span", { class: `routing-member routing-member-${state}`, text: tag }));
      });
      if (!lb.nodes.length) members.textContent = "no members";
      item(lb.name, "balancer", members);
    }
    for (const node of doc.nodes) item(node.tag, "outbound", el("span", { class: "small text-body-secondary", text: node.type }));
    // Targets still named by a source or rule that match nothing configured now.
    for (const name of reach.keys()) if (!kinds.has(name)) item(name, "missing", null);
    return items;
  }

  function draw(doc, traffic) {
    const kinds = targetKinds(doc);
    $("routing-topology-source-rows").replaceChildren(...doc.sources.map((s) => sourceRow(s, kinds, traffic)));
    $("routing-topology-source-cards").replaceChildren(...doc.sources.map((s) => sourceCard(s, kinds, traffic)));
    $("routing-topology-no-sources").classList.toggle("d-none", doc.sources.length > 0);
    $("routing-topology-source-table").closest(".table-responsive").classList.toggle("d-md-block", doc.sources.length > 0);
    $("routing-topology-rules").replaceChildren(...doc.rules.map((r) => ruleItem(r, kinds)));
    $("routing-topology-no-rules").classList.toggle("d-none", doc.rules.length > 0);
    const targets = el("div", { class: "list-group" }, ...targetItems(doc, kinds));
    $("routing-topology-targets").replaceChildren(targets);
    $("routing-topology-content").classList.remove("d-none");
  }

  // One read at a time; a change signalled during a read is read once more after it.
  let loading = null;
  let again = false;
  async function load() {
    if (loading) {
      again = true;
      return loading;
    }
    const button = $("routing-topology-refresh");
    const body = $("routing-topology-body");
    Routing.busy(button, true);
    body.setAttribute("aria-busy", "true");
    loading = (async () => {
      const [topology, traffic] = await Promise.all([Routing.get("topology"), Routing.get("traffic")]);
      $("routing-topology-loading").classList.add("d-none");
      if (topology.ok && topology.body && typeof topology.body === "object" && Array.isArray(topology.body.nodes)) {
        draw(topology.body, traffic.ok && typeof traffic.body === "object" ? traffic.body : {});
      } else {
        Routing.showMessage(topology);
      }
      body.removeAttribute("aria-busy");
      const section = $("routing-topology");
      section.dataset.loads = String(Number(section.dataset.loads || 0) + 1);
      Routing.busy(button, false);
      loading = null;
      if (again) {
        again = false;
        load();
      }
    })();
    return loading;
  }

  function start() {
    if (!$("routing-topology")) return;
    $("routing-topology-refresh").addEventListener("click", load);
    Routing.onChanged(() => load());
    load();
  }

  window.RoutingTopology = { load };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
