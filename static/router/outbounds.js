// The router page's outbounds section: the import of a share link or a subscription with its live
// progress ("routing_add_progress" in the main admin's room), the outbound list with its delay
// tests, switches and deletions, and the load balancers with their member picker. Every reply's
// message is shown as it comes (Routing.showMessage).
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));
  const section = $("#routing-outbounds");
  if (!section) return;
  const el = DomKit.el;

  // A reply's message when it has one, and every refusal or failure.
  function report(reply) {
    const body = reply && reply.body;
    if (!body || typeof body !== "object" || body.message || body.success === false || !reply.ok) {
      Routing.showMessage(reply);
    }
  }

  function busy(holder, on) {
    if (on) holder.setAttribute("aria-busy", "true");
    else holder.removeAttribute("aria-busy");
  }

  // ---- Outbounds ----

  const nodesBox = $("#routing-nodes");

  async function loadNodes() {
    busy(nodesBox, true);
    const reply = await Routing.get("nodes/list");
    if (reply.body && reply.body.success) {
      nodesBox.innerHTML = reply.body.html;
      section.dataset.nodes = String(reply.body.nodes.length);
    } else {
      report(reply);
    }
    busy(nodesBox, false);
    section.dataset.loads = String(Number(section.dataset.loads || 0) + 1);
  }

  // Shows a delay result on every badge of the outbound (the table's and the card's).
  function showDelay(id, ms, tested) {
    for (const badge of $$(`.routing-node-delay[data-node-id="${id}"]`, nodesBox)) {
      const good = ms !== null && ms !== undefined;
      badge.textContent = good ? `${ms} ms` : tested ? "timeout" : "not tested";
      badge.classList.toggle("text-bg-success", good);
      badge.classList.toggle("text-bg-secondary", !good);
    }
  }

  async function testDelay(id, button) {
    button.disabled = true;
    const reply = await Routing.post(`nodes/${id}/test-delay`);
    button.disabled = false;
    if (reply.body && reply.body.success) showDelay(id, reply.body.delay_ms, true);
    else report(reply);
  }

  async function testAll(button) {
    button.disabled = true;
    for (const badge of $$(".routing-node-delay", nodesBox)) badge.textContent = "testing…";
    const reply = await Routing.post("nodes/test-delay-all");
    button.disabled = false;
    if (reply.body && reply.body.success) {
      for (const [id, ms] of Object.entries(reply.body.delays)) showDelay(id, ms, true);
      await refreshDelays();
    } else {
      report(reply);
    }
  }

  // The cached results (the periodic tests of the router fill them too).
  async function refreshDelays() {
    const reply = await Routing.get("nodes/delays");
    if (!reply.body || !reply.body.success) return;
    const seen = new Set(Object.keys(reply.body.delays));
    for (const [id, entry] of Object.entries(reply.body.delays)) showDelay(id, entry.ms, true);
    for (const badge of $$(".routing-node-delay", nodesBox)) {
      if (!seen.has(badge.dataset.nodeId) && badge.textContent === "testing…") showDelay(badge.dataset.nodeId, null, false);
    }
  }

  async function toggle(id, button) {
    button.disabled = true;
    const reply = await Routing.post(`nodes/${id}/toggle`);
    report(reply);
    await Promise.all([loadNodes(), loadGroups()]);
  }

  async function removeNode(id, tag) {
    if (!window.confirm(`Delete the outbound "${tag}"? Rules that send traffic to it are deleted, and mappings to it stop routing.`)) return;
    const reply = await Routing.post(`nodes/${id}/delete`);
    if (reply.body && reply.body.success) Routing.showMessage({ ok: true, body: { success: true, message: `Outbound "${tag}" deleted.` } });
    else report(reply);
    await Promise.all([loadNodes(), loadGroups()]);
  }

  nodesBox.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-action]");
    if (!button) return;
    const id = button.dataset.nodeId;
    if (button.dataset.action === "test-delay") testDelay(id, button);
    else if (button.dataset.action === "toggle") toggle(id, button);
    else if (button.dataset.action === "delete") removeNode(id, button.dataset.tag);
  });
  $("#routing-test-all").addEventListener("click", (event) => testAll(event.currentTarget));

  // ---- Import with live progress ----

  const importForm = $("#routing-import-form");
  const progressBox = $("#routing-import-progress");
  const eventList = $("#routing-import-events");
  // From a submit until its run's last live event ("done" or "error"): the events come over the
  // live channel and may follow the route's reply.
  let importing = false;

  const RESULT_LOOK = {
    added: ["text-success", "fa-circle-check", "added"],
    duplicate: ["text-secondary", "fa-clone", "already exists, skipped"],
    failed: ["text-danger", "fa-circle-xmark", "failed"],
  };

  // A line of the run's progress; the reply's own lines (`fromReply`) stay below the live ones,
  // whichever came first.
  function progressLine(text, css, icon, fromReply = false) {
    const line = el("li", { class: "d-flex gap-2 align-items-start py-1 border-bottom routing-import-event " +
        (fromReply ? "routing-import-reply " : "") + (css || "") },
      el("i", { class: "fas fa-fw mt-1 " + (icon || "fa-circle-info"), "aria-hidden": "true" }),
      el("span", { class: "text-break", text }));
    eventList.insertBefore(line, fromReply ? null : eventList.querySelector(".routing-import-reply"));
    eventList.scrollTop = eventList.scrollHeight;
  }

  function setBar(done, total) {
    const bar = $("#routing-import-bar");
    bar.style.width = total ? `${Math.round((100 * done) / total)}%` : "0%";
    $("#routing-import-count").textContent = total ? `${done} / ${total}` : "";
  }

  function onProgress(data) {
    if (!importing || !data || typeof data !== "object") return;
    const stage = $("#routing-import-stage");
    switch (data.stage) {
      case "fetching":
        stage.textContent = "Fetching the subscription…";
        progressLine("Fetching the subscription…", "", "fa-cloud-arrow-down");
        break;
      case "retrying":
        stage.textContent = `Fetch failed, attempt ${data.attempt} of 3…`;
        progressLine(`The fetch failed; trying again (attempt ${data.attempt} of 3).`, "text-warning", "fa-rotate");
        break;
      case "fetched":
        stage.textContent = `Checking ${data.total} link(s)…`;
        progressLine(`${data.total} link(s) found.`, "", "fa-list");
        setBar(0, data.total);
        break;
      case "checking": {
        setBar(data.result ? data.current : data.current - 1, data.total);
        if (!data.result) {
          stage.textContent = "Checking the link…";
          break;
        }
        const [css, icon, word] = RESULT_LOOK[data.result] || ["", "fa-circle-info", data.result];
        const name = data.tag !== undefined ? `"${data.tag}"` : "a link that could not be read";
        progressLine(`${data.current}/${data.total}: ${name} ${word}`, css, icon);
        break;
      }
      case "applying":
        stage.textContent = "Applying the router configuration…";
        progressLine("Applying the router configuration…", "", "fa-gears");
        break;
      case "error":
        importing = false;
        stage.textContent = "Stopped.";
        progressLine(String(data.message || "Failed."), "text-danger", "fa-triangle-exclamation");
        break;
      case "done":
        importing = false;
        stage.textContent = "Done.";
        setBar(1, 1);
        progressLine(`Done: ${data.added} added, ${data.skipped} skipped, ${data.failed} failed.`, "text-success fw-semibold", "fa-flag-checkered");
        break;
      default:
        break;
    }
  }

  function connectLive() {
    if (typeof io !== "function") return;
    const socket = Panel.live || io({ transports: ["websocket", "polling"] });
    if (!Panel.live) {
      Panel.live = socket;
      socket.on("connect", () => {
        // Joined once the channel has taken the join (its acknowledgement).
        socket.emit("join_admin_room", {}, () => { document.body.dataset.live = "joined"; });
      });
    }
    socket.on("routing_add_progress", onProgress);
  }

  importForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const input = $("#routing-import-url");
    const submit = $("#routing-import-submit");
    eventList.replaceChildren();
    setBar(0, 0);
    $("#routing-import-bar").classList.add("progress-bar-striped", "progress-bar-animated");
    $("#routing-import-stage").textContent = "Starting…";
    progressBox.classList.remove("d-none");
    importing = true;
    submit.disabled = true;
    const reply = await Panel.postForm(Routing.url("nodes/add"), { url: input.value });
    submit.disabled = false;
    $("#routing-import-bar").classList.remove("progress-bar-striped", "progress-bar-animated");
    Routing.showMessage(reply);
    const body = reply.body && typeof reply.body === "object" ? reply.body : {};
    for (const failure of body.failed || []) progressLine(failure, "text-danger", "fa-circle-xmark", true);
    if (body.success) input.value = "";
    await Promise.all([loadNodes(), loadGroups()]);
    section.dataset.imports = String(Number(section.dataset.imports || 0) + 1);
  });

  // ---- Load balancers ----

  const groupsSection = $("#routing-groups");
  const groupsBox = $("#routing-groups-list");
  const members = $("#routing-group-members");

  function fillMembers(nodes) {
    const chosen = new Set($$("input[name=node_tags]:checked", members).map((box) => box.value));
    members.replaceChildren();
    if (!nodes.length) {
      members.append(el("span", { class: "text-body-secondary small", text: "No active outbounds yet." }));
      return;
    }
    nodes.forEach((node, i) => {
      const id = `routing-member-${i}`;
      members.append(el("div", { class: "form-check form-check-inline me-0 border rounded px-2 py-1 bg-body" },
        el("input", { class: "form-check-input ms-0 me-1", type: "checkbox", name: "node_tags", id, value: node.tag, checked: chosen.has(node.tag) }),
        el("label", { class: "form-check-label text-break", for: id, text: node.tag })));
    });
  }

  async function loadGroups() {
    busy(groupsBox, true);
    const reply = await Routing.get("groups/list");
    if (reply.body && reply.body.success) {
      groupsBox.innerHTML = reply.body.html;
      fillMembers(reply.body.available_nodes);
      groupsSection.dataset.groups = String(reply.body.groups.length);
    } else {
      report(reply);
    }
    busy(groupsBox, false);
    groupsSection.dataset.loads = String(Number(groupsSection.dataset.loads || 0) + 1);
    // Read again after a change: the targets the other sections offer may have changed.
    if (Number(groupsSection.dataset.loads) > 1) Routing.changed("outbounds");
  }

  $("#routing-group-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.currentTarget;
    const submit = $("#routing-group-submit");
    submit.disabled = true;
    const reply = await Panel.postForm(Routing.url("groups/add"), {
      name: $("#routing-group-name").value,
      node_tags: $$("input[name=node_tags]:checked", members).map((box) => box.value),
    });
    submit.disabled = false;
    Routing.showMessage(reply);
    if (reply.body && reply.body.success) {
      form.reset();
      for (const box of $$("input[name=node_tags]", members)) box.checked = false;
    }
    await loadGroups();
  });

  groupsBox.addEventListener("click", async (event) => {
    const button = event.target.closest('button[data-action="delete-group"]');
    if (!button) return;
    const name = button.dataset.name;
    if (!window.confirm(`Delete the load balancer "${name}"? Rules that send traffic to it are deleted, and mappings to it stop routing.`)) return;
    const reply = await Routing.post(`groups/${button.dataset.groupId}/delete`);
    if (reply.body && reply.body.success) Routing.showMessage({ ok: true, body: { success: true, message: `Load balancer "${name}" deleted.` } });
    else report(reply);
    await loadGroups();
  });

  connectLive();
  loadNodes();
  loadGroups();
  // The router's own periodic tests refresh the cached delays.
  setInterval(refreshDelays, 60000);
})();
