// Accessibility of the page: axe-core's WCAG 2 A/AA rules (contrast included) over every tab and
// the ERP dialog in both themes, the dialog's role for assistive technology, and every tab
// control of every tab reachable, and every label whole, in a 420 px wide window.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Fakes, region, suite, idle, chooseLesnaya, DIST_KEY } from "./harness.mjs";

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

// Every visible control and label of the page as it is now: those that stick out of the window
// or out of a box that hides its overflow, and texts cut short. Controls get a data-probe
// number so the test can try clicking each.
function narrowWindowFaults() {
  const faults = [];
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const name = (el) => `${el.tagName.toLowerCase()}#${el.id || ""}.${el.className || ""} «${(el.textContent || el.value || "").trim().slice(0, 30)}»`;
  for (const el of document.querySelectorAll("[data-probe]")) el.removeAttribute("data-probe");
  let probe = 0;
  for (const el of document.querySelectorAll("button, input, select, textarea, a[href], label, .tab, summary")) {
    if (!shown(el) || el.closest("[hidden], .modal:not(.open)")) continue;
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`${name(el)} outside the window (${r.left}..${r.right})`);
    for (let a = el.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (!/hidden|clip/.test(style.overflowX + style.overflowY)) continue;
      const box = a.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) faults.push(`${name(el)} clipped by ${name(a)}`);
    }
    if (!/^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName) && el.scrollWidth > el.clientWidth + 1) faults.push(`${name(el)} text cut short`);
    if (/^(BUTTON|INPUT|SELECT|TEXTAREA|A|SUMMARY)$/.test(el.tagName) && !el.disabled) el.dataset.probe = String(probe++);
  }
  return { faults, probes: probe };
}

test("at 420 px wide every control on every tab can be reached and every label is whole", async () => {
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("77", "г Москва", { sizeBytes: 5000000 }),
    Fakes.regionEntry("76", "Ярославская обл", { sizeBytes: 734003200 }), Fakes.regionEntry("12", "Марий Эл")]);
  await env.run({ vemora: { regions: [region("77")] }, page: { viewport: { width: 420, height: 800 } } }, async ({ page }) => {
    await idle(page);
    await chooseLesnaya(page);
    for (const tab of [...TABS, "journal"]) {
      await page.click(`#tab_${tab}`);
      await idle(page);
      assert.equal(await page.locator(`#view_${tab}`).isVisible(), true);
      const { faults, probes } = await page.evaluate(narrowWindowFaults);
      assert.deepEqual(faults, [], tab);
      // A trial click scrolls to the control and checks that it, not something over it, gets the click.
      for (let i = 0; i < probes; i++) await page.locator(`[data-probe="${i}"]`).click({ trial: true, timeout: 3000 });
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 420), "nothing wider than the window");
  });
});
