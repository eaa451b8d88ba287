// What the page tests of the Nodes view share: a node's row (desktop) or card (phone), and one
// action of its "More" menu.
"use strict";

const entry = (view, id) => (view.name === "desktop" ? `#node-rows tr.node-row[data-node-id="${id}"]`
  : `#node-cards .node-card[data-node-id="${id}"]`);

async function menu(page, view, id, cls) {
  const at = entry(view, id);
  await page.$eval(at, (e) => e.scrollIntoView({ block: "center", behavior: "instant" }));
  await page.click(`${at} .node-more`);
  await page.waitForSelector(`${at} .dropdown-menu.show`, { visible: true });
  await page.click(`${at} .dropdown-menu .${cls}`);
}

module.exports = { entry, menu };
