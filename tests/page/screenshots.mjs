// Screenshots of the page for review: every tab and the ERP dialog (a street pushed, the whole
// region's second yes, a push stopped half-way, one the ERP refuses), in both themes, at a wide
// and a narrow window. Run through scripts/screenshots; writes PNGs into build/screenshots/.
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { Fakes, REPO, Vemora, launchBrowser, openPage, idle, waitFor, tempDir, DIST_KEY } from "./harness.mjs";

const OUT = path.join(REPO, "build", "screenshots");
const SIZES = [{ width: 1280, height: 800 }, { width: 800, height: 900 }];
const THEMES = ["light", "dark"];
const ERP_KEY = "demo-key";
const YANDEX_KEY = "demo-yandex-key";

function demoRegions(dir) {
  const gen = (code, houses, extra = []) => execFileSync("/usr/bin/python3", [path.join(REPO, "tools/gen_region.py"),
    "--region", code, "--houses", String(houses), "--out", path.join(dir, `gar_${code}.sqlite`), ...extra],
  { stdio: ["ignore", "ignore", "inherit"] });
  gen("77", 2000, ["--indexes"]);
  gen("69", 300);
}

async function seedErp(fakes) {
  await fakes.usersideConfigure({ key: ERP_KEY });
  await fakes.yandexConfigure({ api_key: YANDEX_KEY });
  const province = (await fakes.usersideAdd("province", "Тверская обл")).id;
  const cities = { "Тверь": ["Ленина", "Советская", "Трёхсвятская", "Радищева"], "Торжок": ["Мира", "Дзержинского"],
    "Кимры": ["Володарского"] };
  for (const [name, streets] of Object.entries(cities)) {
    const city = (await fakes.usersideAdd("city", name, { province_id: province })).id;
    for (const s of streets) {
      const street = (await fakes.usersideAdd("street", s, { city_id: city })).id;
      for (let n = 1; n <= 4; n++) {
        const fullName = `Тверская обл, г ${name}, ул ${s}, д. ${n * 2}`;
        await fakes.usersideAdd("house", null, { city_id: city, street_id: street, number: String(n * 2), full_name: fullName,
          coord: n === 1 ? "56.85,35.9" : undefined });
        await fakes.post("yandex/answer", { query: `Россия, ${fullName}`, script: { lat: 56.85 + n / 1000, lon: 35.9 } });
      }
    }
  }
  // Slow coordinate writes, so the backfill's live progress can be seen.
  await fakes.usersideLatency(0.8, "edit_building_coord");
}

async function publishCatalogue(fakes, regionsDir) {
  const local = fs.readFileSync(path.join(regionsDir, "gar_69.sqlite"));
  await fakes.distCatalogue(DIST_KEY, [
    Fakes.regionEntry("77", "Москва", { sizeBytes: fs.statSync(path.join(regionsDir, "gar_77.sqlite")).size }),
    Fakes.regionEntry("69", "Тверская область", { sizeBytes: local.length + 4096, sha256: "0".repeat(64) }),
    Fakes.regionEntry("50", "Московская область", { sizeBytes: 734003200, sha256: "1".repeat(64), encrypted: true }),
    Fakes.regionEntry("78", "Санкт-Петербург", { sizeBytes: 215000000, sha256: "2".repeat(64), encrypted: true }),
  ]);
}

async function fillImport(page) {
  await page.click("#tab_import");
  await page.selectOption("#region", "77");
  await page.fill("#city_search", "Моск");
  await page.locator("#city").waitFor({ state: "visible" });
  await page.selectOption("#city", { label: "г Москва" });
  await page.fill("#street_search", "Лени");
  await page.locator("#street").waitFor({ state: "visible" });
  await page.selectOption("#street", { index: 1 });
  await page.locator("#house").waitFor({ state: "visible" });
  await idle(page);
}

async function fillGeocoder(page) {
  await page.click("#tab_sync");
  await page.focus("#erp_city");
  await page.locator("#erp_city_search_wrap").waitFor({ state: "visible" });
  await idle(page);
  await page.selectOption("#erp_city", { label: "Тверь" });
  await page.focus("#erp_street");
  await page.locator("#erp_street_search_wrap").waitFor({ state: "visible" });
  await idle(page);
  await page.selectOption("#erp_street", { label: "Ленина" });
}

async function runBackfill(page, tag) {
  await page.click("#btn_backfill_house_coords");
  await waitFor(async () => /Сейчас/.test(await page.locator("#loading_progress").textContent()), "the backfill progress");
  await shoot(page, `geocoder-progress-${tag}`);
  await idle(page);
  await page.locator("#btn_backfill_house_coords").focus();
}

async function pushInDialog(page) {
  await page.click("#tab_import");
  await page.click("#btn_open_erp_modal");
  await page.click("#btn_start_sync");
  await waitFor(async () => (await page.locator("#m_message").textContent()) === "Адреса обработаны", "the push", 120000);
}

async function dialogEnded(page) {
  await waitFor(async () => page.locator("#btn_close_erp_modal").isEnabled(), "the push to end", 120000);
}

// The whole region: what will be written and the second yes; then a push stopped half-way and
// one the ERP refuses.
async function wideAndStoppedPushes(page, fakes, tag) {
  await page.click("#btn_close_erp_modal");
  await page.selectOption("#city", "");
  await page.click("#btn_open_erp_modal");
  await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
  await shoot(page, `erp-scope-${tag}`);
  await page.check("#erp_confirm_wide");
  await fakes.usersideLatency(0.3, "add_house");
  await page.click("#btn_start_sync");
  await waitFor(async () => Number(await page.locator("#m_processed").textContent()) > 20, "the counters to move", 60000);
  await page.click("#btn_cancel_sync");
  await dialogEnded(page);
  await shoot(page, `erp-stopped-${tag}`);
  await fakes.usersideLatency(0, "add_house");
  await page.fill("#erp_key", "wrong-key");
  // Every run asks the second yes for a wide scope again.
  await page.check("#erp_confirm_wide");
  await page.click("#btn_start_sync");
  await dialogEnded(page);
  await shoot(page, `erp-refused-${tag}`);
}

// Records when the region list first gets its entries, in ms since the navigation started.
function markRegionListFilled(page) {
  return page.addInitScript(() => document.addEventListener("DOMContentLoaded", () => {
    const list = document.getElementById("region");
    new MutationObserver(() => {
      if (list.options.length > 1 && !window.regionListFilledAt) window.regionListFilledAt = performance.now();
    }).observe(list, { childList: true });
  }));
}

async function shoot(page, name) {
  await page.waitForTimeout(350); // let the fade-ins finish
  const file = path.join(OUT, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(file);
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  const fakes = await new Fakes().start();
  const work = tempDir("vemora-screens-");
  const regionsDir = path.join(work, "regions");
  fs.mkdirSync(regionsDir);
  demoRegions(regionsDir);
  const vemora = new Vemora({ fakes, dotenv: `REGIONS_DIR=${regionsDir}\nACTIVE_REGION=77\nERP_URL=${fakes.usersideUrl}\nERP_KEY=${ERP_KEY}\n`,
    env: { YANDEX_GEOCODER_API_KEY: YANDEX_KEY } });
  await vemora.start();
  const browser = await launchBrowser();
  try {
    for (const size of SIZES) {
      for (const theme of THEMES) {
        const tag = `${size.width}x${size.height}-${theme}`;
        await fakes.reset();
        await seedErp(fakes);
        await publishCatalogue(fakes, regionsDir);
        const page = await openPage(browser, vemora, { viewport: size, storage: { theme }, routes: markRegionListFilled });
        const filled = await waitFor(() => page.evaluate(() => window.regionListFilledAt), "the region list");
        console.log(`${tag}: region list filled ${filled.toFixed(0)} ms after navigation start`);
        await idle(page);
        await fillImport(page);
        await shoot(page, `import-${tag}`);
        await page.click("#tab_sync");
        await shoot(page, `geocoder-scope-${tag}`);
        await fillGeocoder(page);
        await runBackfill(page, tag);
        await shoot(page, `geocoder-${tag}`);
        await page.click("#tab_regions");
        await idle(page);
        await shoot(page, `regions-${tag}`);
        await page.click("#tab_settings");
        await shoot(page, `settings-${tag}`);
        await pushInDialog(page);
        await shoot(page, `erp-dialog-${tag}`);
        await wideAndStoppedPushes(page, fakes, tag);
        await page.context().close();
      }
    }
  } finally {
    await browser.close();
    vemora.stop();
    fakes.stop();
  }
}

await main();
