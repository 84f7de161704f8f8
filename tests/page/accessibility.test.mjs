// Accessibility of the page: axe-core's WCAG 2 A/AA rules (contrast included) over every tab and
// the ERP dialog in both themes, the dialog's role for assistive technology, and every tab
// reachable in a 420 px wide window.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { region, suite, idle } from "./harness.mjs";

const env = suite();
const test = env.test;
// axe is evaluated through the browser's debugging channel: the page's own policy refuses any
// inline script it does not list, an injected <script> tag included.
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const TABS = ["sync", "import", "regions", "settings"];

async function violations(page) {
  // Colours are measured once the page's fade-ins have ended, not half-way through one.
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"], resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ") + " " + n.failureSummary)
      .join(" | ")}`);
  });
}

test("every tab and the ERP dialog pass axe's WCAG AA rules in both themes", async (t) => {
  for (const colorScheme of ["light", "dark"]) {
    await env.run({ vemora: { regions: [region("77")] }, page: { colorScheme } }, async ({ page }) => {
      await idle(page);
      for (const tab of TABS) {
        await t.test(`${colorScheme}: ${tab}`, async () => {
          await page.click(`#tab_${tab}`);
          await idle(page);
          assert.deepEqual(await violations(page), []);
        });
      }
      await t.test(`${colorScheme}: the ERP dialog with its counters`, async () => {
        await page.click("#tab_import");
        await page.selectOption("#region", "77");
        await page.click("#btn_open_erp_modal");
        await page.evaluate(() => {
          document.getElementById("stats_panel").hidden = false;
          document.getElementById("m_errors_stat").classList.add("nonzero");
        });
        assert.deepEqual(await violations(page), []);
      });
    });
  }
});

test("the dialog is a modal dialog with a title; the overlay says what it waits for", async () => {
  await env.run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    await page.click("#btn_open_erp_modal");
    const dialog = page.getByRole("dialog", { name: "Загрузка в ERP" });
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    await page.click("#btn_close_erp_modal");
    await page.evaluate(() => showLoading("Загружаем города из ERP..."));
    const overlay = page.getByRole("alert");
    assert.equal(await overlay.getAttribute("aria-busy"), "true");
    assert.match(await overlay.textContent(), /Загружаем города из ERP\.\.\./);
  });
});

test("at 420 px wide every tab can be reached and shown", async () => {
  await env.run({ vemora: { regions: [region("77")] }, page: { viewport: { width: 420, height: 800 } } }, async ({ page }) => {
    await idle(page);
    for (const tab of TABS) {
      await page.click(`#tab_${tab}`);
      const box = await page.locator(`#tab_${tab}`).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 420, `${tab} at ${box.x}+${box.width}`);
      assert.equal(await page.locator(`#view_${tab}`).isVisible(), true);
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "nothing wider than the window");
  });
});
