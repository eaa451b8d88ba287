// Builds the pages' bundles: each page's scripts joined in the order the page ran them and
// minified, each page's styles with the fonts they name, all under names made from their
// content, and bundles/manifest.json naming each bundle's file for the templates. The icon
// styles and fonts hold only the icons that the templates, scripts and sources name.
//
// node build_bundles.mjs <source folder> <node_modules folder> <static folder of the build>
import { createHash } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import * as esbuild from "esbuild";
import subsetFont from "subset-font";

const [sourceDir, modulesDir, staticOut] = process.argv.slice(2);
if (!sourceDir || !modulesDir || !staticOut) {
  console.error("usage: build_bundles.mjs <source folder> <node_modules folder> <static folder>");
  process.exit(2);
}

// "npm:" names a file of an npm package, any other name a file of our static/ folder.
const BOOTSTRAP_JS = "npm:bootstrap/dist/js/bootstrap.bundle.min.js";
const BOOTSTRAP_CSS = "npm:bootstrap/dist/css/bootstrap.min.css";
const BOOTSTRAP_RTL_CSS = "npm:bootstrap/dist/css/bootstrap.rtl.min.css";
const ICONS_CSS = "npm:@fortawesome/fontawesome-free/css/all.css";
const ALL_ICONS_CSS = "npm:@fortawesome/fontawesome-free/css/all.min.css";
const SOCKET_IO = "npm:socket.io-client/dist/socket.io.min.js";
const QRCODE = "npm:qrcode/build/qrcode.min.js";
const CHART = "npm:chart.js/dist/chart.umd.js";

// The page scripts are classic scripts, each wrapped in a function of its own and sharing what
// they offer through window: a bundle is their concatenation, run as one script.
const SCRIPTS = {
  // Every page of the layout, at the end of its body.
  panel: [BOOTSTRAP_JS, "panel.js"],
  // The user list of both roles, with the dialogs it keeps.
  users: [
    SOCKET_IO,
    "sub_admins/preferences.js",
    "settings/panel_settings.js",
    "settings/filename_format_editor.js",
    "settings/admin_path_setting.js",
    "dom_kit.js",
    "panel_views.js",
    "users/pickers.js",
    "users/list.js",
    "users/rows.js",
    "users/bulk_delete.js",
    "users/list_live.js",
    "users/list_loader.js",
    "users/edit_dialog.js",
    "users/devices_dialog.js",
    "users/download_dialog.js",
    "users/bulk_edit_dialog.js",
    "users/renew_dialog.js",
    "users/live_connections.js",
    "subpage/app_links_dialog.js",
    "subpage/custom_subpage_dialog.js",
    "admin_list.js",
    "users/reset_all_traffic.js",
  ],
  // The views of the main admin's page beside the list.
  nodes: [
    "nodes/list.js",
    "nodes/actions.js",
    "nodes/add_dialog.js",
    "nodes/edit_dialog.js",
    "nodes/access_dialog.js",
    "nodes/services_dialog.js",
    "nodes/diagnosis_dialog.js",
    "instances/tunnel_panel.js",
    "instances/server_conf_editor.js",
    "nodes/repair.js",
  ],
  wg_instances: ["instances/wg_instances.js", "instances/wg_instance_dialog.js"],
  server_health: ["settings/server_health.js"],
  server_settings: [
    "settings/view.js",
    "settings/forms.js",
    "settings/tls.js",
    "settings/ssl.js",
    "settings/singbox.js",
    "settings/backup.js",
    "settings/restore.js",
    "settings/telegram.js",
    "settings/database.js",
    "settings/web.js",
    "settings/branding.js",
    "settings/maintenance.js",
  ],
  singbox_inbounds: ["instances/singbox_inbounds.js", "instances/singbox_inbound_dialog.js"],
  port_tools: ["instances/port_manager.js", "instances/multi_server_chooser.js"],
  // Libraries a page fetches when it first draws a QR code or a chart.
  qrcode: [QRCODE],
  chart: [CHART],
  // The other pages.
  sub_admins: ["dom_kit.js", "sub_admins/management.js", "sub_admins/forms.js"],
  sub_admin_edit: ["sub_admins/forms.js"],
  usage_report: ["dom_kit.js", "sub_admins/usage_report.js"],
  router: [
    SOCKET_IO,
    "dom_kit.js",
    "router/common.js",
    "router/outbounds.js",
    "router/rules.js",
    "router/mappings.js",
    "router/relays.js",
    "router/topology.js",
  ],
  router_traffic: [CHART, "dom_kit.js", "router/common.js", "router/traffic.js"],
  tickets: [SOCKET_IO, "dom_kit.js", "tickets/page.js"],
  merge_backup: ["settings/merge_backup.js"],
  // An end user's subscription page.
  subpage: [
    BOOTSTRAP_JS,
    "dom_kit.js",
    "subpage/user_subpage_texts.js",
    "subpage/user_subpage_figures.js",
    "subpage/user_subpage.js",
    SOCKET_IO,
    "subpage/user_subpage_support.js",
  ],
};

const STYLES = {
  panel: [BOOTSTRAP_CSS, "style.css"],
  panel_icons: [BOOTSTRAP_CSS, ICONS_CSS, "style.css"],
  subpage: [BOOTSTRAP_CSS, ICONS_CSS, "subpage/user_subpage.css"],
  subpage_rtl: [BOOTSTRAP_RTL_CSS, ICONS_CSS, "subpage/user_subpage.css"],
};
// Every icon of the set, for a subscription page that shows its owner's own body.
const FULL_STYLES = { all_icons: [ALL_ICONS_CSS] };

function sourcePath(name) {
  return name.startsWith("npm:")
    ? path.resolve(modulesDir, name.slice(4))
    : path.resolve(sourceDir, "static", name);
}

// A script as it joins the others: without the note naming a source map that is not shipped,
// and ended so that the next one cannot run on into it.
function scriptText(name) {
  const text = readFileSync(sourcePath(name), "utf8").replace(/^\/\/# sourceMappingURL=.*$/gm, "");
  return `${text}\n;\n`;
}

function hashed(base, ext, content) {
  const digest = createHash("sha256").update(content).digest("hex").slice(0, 12);
  return `${base}-${digest}.${ext}`;
}

const outDir = path.join(staticOut, "bundles");
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });
const manifest = {};

for (const [name, files] of Object.entries(SCRIPTS)) {
  // Minified as a script: its top-level names stay as they are, for the scripts that follow.
  const { code } = await esbuild.transform(files.map(scriptText).join(""), {
    loader: "js",
    minify: true,
    legalComments: "eof",
    sourcefile: `${name}.js`,
  });
  const file = hashed(name, "js", code);
  writeFileSync(path.join(outDir, file), code);
  manifest[`${name}_js`] = `bundles/${file}`;
}

// ---- Icons ----

// The icon names our pages may show: every "fa-<name>" in the templates, the scripts and styles
// of static/ and the program's sources (which name the icons of some values they hand out).
function usedIconNames() {
  const names = new Set();
  const scan = (dir, exts) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) scan(file, exts);
      else if (exts.some((ext) => entry.name.endsWith(ext))) {
        for (const [name] of readFileSync(file, "utf8").matchAll(/fa-[a-z0-9-]+/g)) names.add(name);
      }
    }
  };
  scan(path.join(sourceDir, "templates"), [".html"]);
  scan(path.join(sourceDir, "static"), [".js", ".css"]);
  scan(path.join(sourceDir, "src"), [".cpp", ".hpp"]);
  return names;
}

// The characters a CSS string's text stands for ("\\f00c", "\\30 ", or the characters themselves).
function cssStringText(value) {
  return value.replace(/\\([0-9a-fA-F]{1,6}) ?|\\(.)/g, (_, hex, other) =>
    hex ? String.fromCodePoint(parseInt(hex, 16)) : other);
}

// The icon styles with only the rules of the used icons (each rule ".fa-a, .fa-b { --fa: "…"; }"
// keeps its used names), and the characters of those icons.
function iconStyles(css, used) {
  const glyphs = new Set();
  const kept = css.replace(/((?:\.fa-[a-z0-9-]+\s*,\s*)*\.fa-[a-z0-9-]+)\s*\{\s*--fa:\s*"([^"]*)";?\s*\}/g,
    (rule, selectors, value) => {
      const names = selectors.split(",").map((s) => s.trim()).filter((s) => used.has(s.slice(1)));
      if (names.length === 0) return "";
      for (const ch of cssStringText(value)) glyphs.add(ch);
      return `${names.join(",")}{--fa:"${value}"}`;
    });
  return { css: kept, glyphs: [...glyphs].join("") };
}

// The icon styles cut to the used icons, and their fonts to those icons' characters.
function iconSubset() {
  const used = usedIconNames();
  let glyphs = null;
  return {
    name: "icon-subset",
    setup(build) {
      build.onLoad({ filter: /fontawesome-free[\\/]css[\\/]all\.css$/ }, (args) => {
        const cut = iconStyles(readFileSync(args.path, "utf8"), used);
        glyphs = cut.glyphs;
        return { contents: cut.css, loader: "css" };
      });
      build.onLoad({ filter: /fontawesome-free[\\/]webfonts[\\/][^\\/]+\.(woff2|ttf)$/ }, async (args) => {
        if (glyphs === null) throw new Error("the icon fonts were reached before their styles");
        const targetFormat = args.path.endsWith(".ttf") ? "truetype" : "woff2";
        const contents = await subsetFont(readFileSync(args.path), glyphs, { targetFormat });
        return { contents, loader: "file" };
      });
    },
  };
}

// ---- Styles ----

// The styles are joined through @import and bundled, the fonts they name written beside them
// under names of their content.
const STYLE_NAMESPACE = "bundle-styles";
function styleEntries(table) {
  return {
    name: STYLE_NAMESPACE,
    setup(build) {
      build.onResolve({ filter: /^bundle:/ }, (args) => ({ path: args.path.slice(7), namespace: STYLE_NAMESPACE }));
      build.onLoad({ filter: /.*/, namespace: STYLE_NAMESPACE }, (args) => ({
        contents: table[args.path].map((f) => `@import ${JSON.stringify(sourcePath(f))};\n`).join(""),
        loader: "css",
        resolveDir: sourceDir,
      }));
    },
  };
}

async function buildStyles(table, plugins) {
  const styles = await esbuild.build({
    entryPoints: Object.keys(table).map((name) => ({ in: `bundle:${name}`, out: name })),
    bundle: true,
    minify: true,
    legalComments: "eof",
    outdir: outDir,
    entryNames: "[name]-[hash]",
    assetNames: "[name]-[hash]",
    loader: { ".woff2": "file", ".ttf": "file", ".woff": "file", ".svg": "file", ".png": "file" },
    plugins: [styleEntries(table), ...plugins],
    metafile: true,
    logLevel: "warning",
  });
  for (const [file, output] of Object.entries(styles.metafile.outputs)) {
    if (!output.entryPoint) continue;
    const name = output.entryPoint.slice(STYLE_NAMESPACE.length + 1);
    manifest[`${name}_css`] = `bundles/${path.basename(file)}`;
  }
  for (const name of Object.keys(table)) {
    if (!manifest[`${name}_css`]) throw new Error(`no output for the styles ${name}`);
  }
}

await buildStyles(STYLES, [iconSubset()]);
await buildStyles(FULL_STYLES, []);

writeFileSync(path.join(outDir, "manifest.json"), `${JSON.stringify(manifest, null, 1)}\n`);
