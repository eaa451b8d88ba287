// The merge page: sends every chosen part in the field "files" (Panel.postForm adds the CSRF
// token) to /margebacktel and shows the one-time download link or the reason for a refusal.
// Names and messages from the files and the replies are put in as text.
(function () {
  "use strict";

  const $ = (selector) => document.querySelector(selector);
  const form = $("#merge-form");
  if (!form || !window.Panel) return;
  const input = $("#merge-files");
  const submit = $("#merge-submit");
  const spinner = $("#merge-spinner");
  const download = $("#merge-download");
  const reply = $("#merge-reply");

  function say(kind, text) {
    const box = document.createElement("div");
    box.className = `alert alert-${kind} mb-0`;
    box.textContent = text;
    reply.replaceChildren(box);
  }

  function sizeText(bytes) {
    const units = ["B", "KiB", "MiB", "GiB"];
    let value = Number(bytes) || 0;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
  }

  input.addEventListener("change", () => {
    const list = $("#merge-chosen");
    const files = Array.from(input.files || []);
    list.replaceChildren(...files.map((file) => {
      const item = document.createElement("li");
      item.className = "list-group-item d-flex justify-content-between gap-2 px-0";
      const name = document.createElement("span");
      name.className = "text-break";
      name.dir = "ltr";
      name.textContent = file.name;
      const size = document.createElement("span");
      size.className = "text-secondary text-nowrap";
      size.textContent = sizeText(file.size);
      item.append(name, size);
      return item;
    }));
    list.classList.toggle("d-none", files.length === 0);
    download.classList.add("d-none");
    reply.replaceChildren();
  });

  function told() {
    form.dataset.done = String(Number(form.dataset.done || 0) + 1);
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    download.classList.add("d-none");
    if (!input.files || input.files.length === 0) {
      say("warning", "Choose the part files first.");
      told();
      return;
    }
    const body = new FormData();
    for (const file of input.files) body.append("files", file, file.name);
    submit.disabled = true;
    spinner.classList.remove("d-none");
    say("info", "Uploading and joining the parts…");
    let answer;
    try {
      answer = await window.Panel.postForm("/margebacktel", body);
    } catch {
      answer = { ok: false, status: 0, body: null };
    }
    submit.disabled = false;
    spinner.classList.add("d-none");
    const data = answer.body && typeof answer.body === "object" ? answer.body : null;
    if (data && data.success && data.download_url) {
      download.href = String(data.download_url);
      download.classList.remove("d-none");
      say("success", "The archive is joined and checked. Download it now: the link works once.");
    } else if (data && data.message) {
      say("danger", String(data.message));
    } else if (answer.status === 413) {
      say("danger", "The parts are larger than the panel accepts in one upload (500 MiB).");
    } else {
      say("danger", answer.status === 0 ? "The panel could not be reached." : `The panel refused the upload (status ${answer.status}).`);
    }
    told();
  });

  // The link's own download ends the offer: it works once.
  download.addEventListener("click", () => {
    setTimeout(() => download.classList.add("d-none"), 0);
    say("info", "The archive is being downloaded.");
  });
})();
