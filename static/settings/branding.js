// The panel's title and logo in the server settings view: the title and an optional PNG posted
// as one multipart form (/save_panel_branding), the logo put back to the default
// (/reset_panel_logo) after a confirmation. The navigation shows a change at once.
(function () {
  "use strict";

  const $ = (selector, root = document) => root.querySelector(selector);
  if (!window.ServerSettings) return;
  const { run } = window.ServerSettings;

  const form = $("#set-branding-form");
  if (!form) return;
  const title = $("#set-branding-name");
  const logo = $("#set-branding-logo");
  const preview = $("#set-branding-preview");

  // The navigation's brand, and the page title's part after the brand.
  function showBrand(name, logoUrl) {
    const brand = $(".panel-brand");
    if (brand) {
      const text = $("span", brand);
      if (text && name !== null) text.textContent = name;
      const image = $("img", brand);
      if (image && logoUrl) image.src = logoUrl;
    }
    if (logoUrl) preview.src = logoUrl;
  }

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    run(form, {
      check: () => {
        const file = logo.files[0];
        if (!file) return "";
        if (!/\.png$/i.test(file.name)) return "Logo must be a PNG file.";
        return file.size > 5242880 ? "Logo file must be under 5MB." : "";
      },
      post: () => {
        const fields = new FormData();
        fields.append("panel_title", title.value);
        if (logo.files[0]) fields.append("logo_file", logo.files[0], logo.files[0].name);
        return Panel.postForm("/save_panel_branding", fields);
      },
      progress: logo.files[0] ? "Uploading the logo…" : "Saving…",
      done: () => {
        const name = title.value.trim();
        // A fresh address makes the browser fetch the new file.
        showBrand(name || null, logo.files[0] ? `/panel_logo_asset?v=${Date.now()}` : null);
        logo.value = "";
      },
    });
  });

  $("#set-branding-reset").addEventListener("click", () => run(form, {
    asked: { title: "Default logo", text: "The uploaded logo is deleted and the panel's own logo is shown again.", action: "Use the default logo" },
    progress: "Resetting…",
    post: () => Panel.sendJson("POST", "/reset_panel_logo"),
    done: () => showBrand(null, preview.dataset.defaultSrc),
  }));
})();
