// The main admin's settings dialog: the OpenVPN transport switch, whether users are offered
// the main server (saved as it is switched), and the admin path control's stored values read
// afresh from /get_admin_path each time the dialog opens. The display name is an ordinary form.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  const modal = $("#settings-modal");
  if (!modal) return;

  function alertBox(place, kind, text) {
    const box = document.createElement("div");
    box.className = `alert alert-${kind} mb-0 py-2 text-break`;
    box.textContent = text;
    place.replaceChildren(box);
  }

  function failure(answer) {
    const body = answer && answer.body;
    if (body && typeof body === "object" && (body.message || body.error)) return body.message || body.error;
    if (!answer || answer.status === 0) return "The panel could not be reached. Check the connection and try again.";
    return `The panel refused the change (status ${answer.status}).`;
  }

  async function getJson(url) {
    const response = await Panel.request(url, { headers: { Accept: "application/json" } });
    const type = response.headers.get("Content-Type") || "";
    return response.ok && type.includes("application/json") ? response.json() : null;
  }

  // ---- OpenVPN transport ----

  const transportForm = $("#transport-form");
  const transportSave = $("#transport-save");
  const transportReply = $("#transport-reply");
  transportForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const chosen = $("input[name=new_protocol]:checked", transportForm);
    if (!chosen) {
      alertBox(transportReply, "warning", "Choose UDP or TCP.");
      return;
    }
    transportSave.disabled = true;
    alertBox(transportReply, "info", "Switching and restarting OpenVPN…");
    let answer;
    try {
      answer = await Panel.postForm("/update_openvpn_protocol", { new_protocol: chosen.value });
    } catch {
      answer = { ok: false, status: 0, body: null };
    }
    transportSave.disabled = false;
    if (answer.ok && answer.body && answer.body.success) {
      $("#transport-current").textContent = chosen.value.toUpperCase();
      alertBox(transportReply, "success", `OpenVPN transport switched to ${chosen.value.toUpperCase()}: the server ` +
        "configuration and every stored profile use it now, and OpenVPN was restarted.");
    } else {
      alertBox(transportReply, "danger", failure(answer));
    }
  });

  // ---- The main server in users' lists ----

  const showSwitch = $("#show-main-server");
  const showReply = $("#show-main-server-reply");
  showSwitch.addEventListener("change", async () => {
    const wanted = showSwitch.checked;
    showSwitch.disabled = true;
    let answer;
    try {
      answer = await Panel.postJson("/set_show_master_ovpn", { show: wanted });
    } catch {
      answer = { ok: false, status: 0, body: null };
    }
    showSwitch.disabled = false;
    if (answer.ok && answer.body && answer.body.success) {
      showReply.className = "small mb-3 text-success";
      showReply.textContent = wanted ? "Saved: users are offered the main server."
        : "Saved: users are not offered the main server.";
    } else {
      showSwitch.checked = !wanted;
      showReply.className = "small mb-3 text-danger";
      showReply.textContent = failure(answer);
    }
  });

  // ---- Stored values, read when the dialog opens ----

  modal.addEventListener("show.bs.modal", async () => {
    showReply.textContent = "";
    try {
      const [shown, adminPath] = await Promise.all([getJson("/get_show_master_ovpn"),
        getJson("/get_admin_path")]);
      if (shown && "show" in shown) showSwitch.checked = Boolean(shown.show);
      const input = $("#admin-path-input");
      if (adminPath && input && !input.matches(":focus")) {
        input.value = adminPath.path ?? "";
        $("#admin-path-enabled").checked = Boolean(adminPath.enabled);
      }
    } catch {
      // The values the page came with stay.
    }
    modal.dataset.read = "1";
  });
})();
