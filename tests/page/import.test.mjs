// The page shell and the Import tab in a real browser against vemora and the fake services.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Fakes, region, scenario, openPage, withDiagnostics, suite, idle, calls, info, sleep, sqlite, tempDir, waitFor, DIST_KEY } from "./harness.mjs";

const env = suite();
const test = env.test;
const run = (opts, body) => scenario({ fakes: env.fakes, browser: env.browser, ...opts }, body);

async function optionsOf(page, id) {
  return page.locator(`#${id} option`).evaluateAll((opts) => opts.slice(1).map((o) => [o.value, o.textContent]));
}

async function chooseCity(page, name = "Москва") {
  await page.selectOption("#region", "77");
  await page.fill("#city_search", name.slice(0, 4));
  await page.locator("#city").waitFor({ state: "visible" });
  await page.selectOption("#city", { label: `г ${name}` });
}

async function chooseStreet(page, typed = "Лесн", label = "ул Лесная") {
  await page.fill("#street_search", typed);
  await page.locator("#street").waitFor({ state: "visible" });
  await page.selectOption("#street", { label });
  await page.locator("#house").waitFor({ state: "visible" });
}

test("start-up with an open database lists its regions in numeric order", async () => {
  await run({ vemora: { regions: [region("77", { extra: "2,10,1" })] } }, async ({ page }) => {
    await idle(page);
    assert.deepEqual(await optionsOf(page, "region"),
      [["1", "Респ Адыгея"], ["2", "Респ Башкортостан"], ["10", "Респ Карелия"], ["77", "г Москва"]]);
    assert.equal(await page.title(), "Импорт адресов в ERP");
    assert.equal(await page.locator("#view_import").isVisible(), true);
    assert.equal(await info(page), "");
  });
});

test("without an open database the list comes from downloaded regions; choosing one activates it", async () => {
  const files = [region("50"), region("63")];
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("50", "Московская обл"),
    Fakes.regionEntry("63", "Самарская обл"), Fakes.regionEntry("12", "Марий Эл")]);
  // ACTIVE_REGION names a region without a file, so no database opens at start-up.
  await run({ vemora: { regions: files, dotenv: (dir) => `REGIONS_DIR=${dir}\nACTIVE_REGION=99\n` } }, async ({ page }) => {    await idle(page);
    assert.deepEqual(await optionsOf(page, "region"), [["50", "Московская обл"], ["63", "Самарская обл"]]);
    await page.selectOption("#region", "63");
    await waitFor(async () => (await page.inputValue("#region")) === "63" && calls(page, "/api/database/activate").length === 1
      && !(await page.locator("#loading_overlay").isVisible()), "the activated region to be selected again");
    const [activate] = calls(page, "/api/database/activate");
    assert.deepEqual(JSON.parse(activate.body), { region_code: "63" });
    assert.equal(activate.headers["content-type"], "application/json");
    const regions = await optionsOf(page, "region");
    assert.deepEqual(regions.map(([code]) => code), ["50", "63"]);
    assert.equal(await page.locator("#city_group").isVisible(), true);
  });
});

test("the only region is chosen already, named as the catalogue names it on every tab", async () => {
  // .env names region 12 for start-up, which is in the catalogue but not on disk: no database opens.
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("76", "Ярославская обл"), Fakes.regionEntry("12", "Марий Эл")]);
  await run({ vemora: { regions: [region("76")], dotenv: (dir) => `REGIONS_DIR=${dir}\nACTIVE_REGION=12\n` } }, async ({ page }) => {
    await waitFor(async () => (await page.inputValue("#region")) === "76" && calls(page, "/api/database/activate").length === 1
      && !(await page.locator("#loading_overlay").isVisible()), "the only region to be chosen and opened");
    assert.deepEqual(await optionsOf(page, "region"), [["76", "Ярославская обл"]]);
    assert.equal(await page.locator("#city_group").isVisible(), true);
    await page.click("#tab_regions");
    await idle(page);
    assert.deepEqual(await page.locator("#dist_regions .region-title").allTextContents(), ["76 — Ярославская обл", "12 — Марий Эл"]);
    // The region .env names is not on disk, so it is not the one opened at start.
    const notDownloaded = page.locator("#dist_regions li", { hasText: "12 — " }).locator("button").first();
    assert.equal(await notDownloaded.textContent(), "По умолчанию");
    assert.equal(await notDownloaded.isDisabled(), true);
  });
});

test("settlement search: one character sends nothing, quick typing sends one request", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await page.locator("#city_search").pressSequentially("М");
    await sleep(900); // longer than the 500 ms quiet time the search waits for
    assert.equal(calls(page, "/api/search_city").length, 0);
    await page.locator("#city_search").pressSequentially("оск", { delay: 60 });
    await page.locator("#city").waitFor({ state: "visible" });
    const sent = calls(page, "/api/search_city");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].params.get("city_name"), "Моск");
    assert.equal(sent[0].params.get("region_code"), "77");
    assert.equal(sent[0].headers["content-type"], "application/json");
    assert.deepEqual(await optionsOf(page, "city"), [["1380486", "г Москва"]]);
  });
});

test("the cascade shows each group when the step before it is chosen and clears what follows", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    const shown = async () => Object.fromEntries(await Promise.all(["city_group", "city", "street_group", "street",
      "house_group", "house"].map(async (id) => [id, await page.locator(`#${id}`).isVisible()])));
    // The file's only region is chosen already: the settlement search is the first step.
    assert.equal(await page.inputValue("#region"), "77");
    assert.deepEqual(await shown(), { city_group: true, city: false, street_group: false, street: false,
      house_group: false, house: false });
    assert.equal(await page.locator("#csv_coordinates").isDisabled(), true);

    await chooseCity(page);
    assert.deepEqual(await shown(), { city_group: true, city: true, street_group: true, street: false,
      house_group: false, house: false });
    await chooseStreet(page);
    assert.equal(await page.locator("#house_group").isVisible(), true);
    assert.ok((await optionsOf(page, "house")).length > 0);
    assert.equal(await page.locator("#csv_coordinates").isEnabled(), true);
    await page.check("#csv_coordinates");
    await page.click("#btn_open_erp_modal");
    await page.check("#with_coordinates");
    assert.equal(await page.locator("#with_polygon").isEnabled(), true);
    await page.click("#btn_close_erp_modal");

    // Another settlement empties the street and house lists and the coordinate boxes.
    await page.fill("#city_search", "Ёлки");
    await waitFor(async () => (await optionsOf(page, "city")).some(([, l]) => l === "д Ёлкино"), "Ёлкино");
    await page.selectOption("#city", { label: "д Ёлкино" });
    await waitFor(async () => (await page.inputValue("#street")) === "", "the street to be cleared");
    assert.equal(await page.locator("#house_group").isVisible(), false);
    assert.equal(await page.locator("#csv_coordinates").isChecked(), false);
    assert.equal(await page.locator("#csv_coordinates").isDisabled(), true);
    assert.equal(await page.locator("#with_coordinates").isChecked(), false);
    assert.equal(await page.locator("#with_polygon").isDisabled(), true);

    await page.selectOption("#region", "");
    assert.deepEqual(await shown(), { city_group: false, city: false, street_group: false, street: false,
      house_group: false, house: false });
    assert.equal(await page.inputValue("#city"), "");
  });
});

test("house list labels: number, корп., стр., and д. ? without a number", async () => {
  const dir = tempDir();
  const file = path.join(dir, "gar_77.sqlite");
  fs.copyFileSync(region("77"), file);
  const [{ id }] = JSON.parse(sqlite(file, "SELECT min(house_object_id) AS id FROM gar_data_erp WHERE street_name = 'Лесная'"));
  sqlite(file, `UPDATE gar_data_erp SET housenum = NULL, house_add_num_1 = NULL, house_add_num_2 = NULL WHERE house_object_id = ${id}`);
  const rows = JSON.parse(sqlite(file, `SELECT house_object_guid AS guid, housenum, house_add_num_1 AS a1, house_add_num_2 AS a2
    FROM gar_data_erp WHERE street_name = 'Лесная'`));
  await run({ vemora: { regions: [file] } }, async ({ page }) => {
    await idle(page);
    await chooseCity(page);
    await chooseStreet(page);
    const labels = new Map(await optionsOf(page, "house"));
    for (const r of rows) {
      let want = "д. " + ((r.housenum || "").trim() || "?");
      if (r.a1) want += ", корп. " + r.a1;
      if (r.a2) want += ", стр. " + r.a2;
      assert.equal(labels.get(r.guid), want);
    }
    assert.ok([...labels.values()].includes("д. ?"));
    // The house search narrows the list and keeps the chosen house while it is still listed.
    const numbered = rows.find((r) => r.housenum && !r.a1 && !r.a2);
    await page.selectOption("#house", numbered.guid);
    await page.fill("#house_search", numbered.housenum);
    await waitFor(() => calls(page, "/api/search_house").some((c) => c.params.get("house_num") === numbered.housenum),
      "the house search");
    await idle(page);
    await waitFor(async () => (await optionsOf(page, "house")).length < rows.length, "a shorter house list");
    assert.equal(await page.inputValue("#house"), numbered.guid);
  });
});

test("CSV download of a settlement: parameters, file name and the server's bytes", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page, vemora }) => {
    await idle(page);
    await page.click("#btn_export_csv");
    assert.equal(await info(page), "Ошибка: Выберите регион и населённый пункт");
    await chooseCity(page);
    await page.click(".pill[data-version='3.19']");
    assert.equal(await page.inputValue("#version"), "3.19");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn_export_csv")]);
    // The server's name: layout, the settlement and local time, in its own letters.
    const name = download.suggestedFilename();
    assert.match(name, /^addresses_3\.19_Москва_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.csv$/);
    // Every house of the settlement, those on planning structures too: no street level.
    const [sent] = calls(page, "/api/get_addr");
    assert.deepEqual(Object.fromEntries(sent.params), { region_code: "77", city_object_id: "1380486", version: "3.19" });
    const expected = Buffer.from(await (await fetch(`${vemora.url}/api/get_addr?${sent.params}`)).arrayBuffer());
    const got = fs.readFileSync(await download.path());
    assert.ok(expected.length > 100);
    assert.ok(got.equals(expected), "the saved file holds the server's bytes");
    assert.ok(got.toString("utf8").includes("\nМосква;мкр Лесной;"), "houses of the planning structure");
    const rows = got.toString("utf8").split("\n").filter((l) => l.trim() !== "").length - 1;
    await waitFor(async () => (await info(page)).startsWith("Файл "), "the saved file's line");
    assert.equal(await info(page), `Файл ${name} сохранён в папку загрузок, строк: ${rows}`);
  });
});

test("theme: stored choice, system preference and the switch", async (t) => {
  const cases = [
    { name: "stored dark, switched twice", stored: "dark", scheme: "light", clicks: 2, attr: "dark", after: "dark" },
    { name: "stored dark, switched once", stored: "dark", scheme: "dark", clicks: 1, attr: "light", after: "light" },
    { name: "stored light, system dark", stored: "light", scheme: "dark", clicks: 0, attr: "light", after: "light" },
    { name: "nothing stored, system dark", stored: null, scheme: "dark", clicks: 0, attr: "dark", after: null },
    { name: "nothing stored, system light", stored: null, scheme: "light", clicks: 0, attr: null, after: null },
    { name: "nothing stored, switched once", stored: null, scheme: "light", clicks: 1, attr: "dark", after: "dark" },
  ];
  await run({ vemora: { regions: [region("77")] } }, async ({ vemora }) => {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const p = await openPage(env.browser, vemora, { colorScheme: c.scheme, storage: c.stored ? { theme: c.stored } : null });
        try {
          await withDiagnostics(p, async () => {
            for (let i = 0; i < c.clicks; i++) await p.click("#themeBtn");
            assert.equal(await p.evaluate(() => document.documentElement.getAttribute("data-theme")), c.attr);
            assert.equal(await p.evaluate(() => localStorage.getItem("theme")), c.after);
          });
        } finally {
          await p.context().close();
        }
      });
    }
  });
});

test("formatBytes", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    const cases = [[0, "0 B"], [-5, "0 B"], ["x", "0 B"], [512, "512 B"], [1536, "1.5 KB"], [1048576, "1.0 MB"],
      [5 * 1024 ** 3, "5.00 GB"]];
    for (const [n, want] of cases) assert.equal(await page.evaluate((v) => formatBytes(v), n), want, `formatBytes(${n})`);
  });
});

test("tabs: one view at a time, arrow keys move between them", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    const active = () => page.locator(".view.active").getAttribute("id");
    await page.focus("#tab_import");
    await page.keyboard.press("ArrowRight");
    assert.equal(await active(), "view_regions");
    await idle(page);
    await page.keyboard.press("ArrowRight");
    assert.equal(await active(), "view_settings");
    await page.keyboard.press("Home");
    assert.equal(await active(), "view_sync");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab_sync");
    assert.equal(await page.locator(".view:visible").count(), 1);
  });
});

test("a keyboard walk over downloaded regions activates only the region it settles on, under its name", async () => {
  const files = [region("50"), region("63")];
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("50", "Московская обл"), Fakes.regionEntry("63", "Самарская обл")]);
  await run({ vemora: { regions: files, dotenv: (dir) => `REGIONS_DIR=${dir}\nACTIVE_REGION=99\n` } }, async ({ page }) => {
    await idle(page);
    await page.focus("#region");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.inputValue("#region"), "63");
    await waitFor(async () => (await info(page)) === "Открыт регион: Самарская обл", "the region opened");
    await idle(page);
    assert.deepEqual(calls(page, "/api/database/activate").map((c) => JSON.parse(c.body)), [{ region_code: "63" }]);
    assert.deepEqual(await optionsOf(page, "region"), [["50", "Московская обл"], ["63", "Самарская обл"]]);
    assert.equal(await page.inputValue("#region"), "63");
    assert.equal(await page.locator("#city_group").isVisible(), true);
  });
});

test("lists cut at their limit say so; a settlement search with one match selects it", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await page.route("**/api/search_street?*", (route) => route.fulfill({ json: Array.from({ length: 200 }, (_, i) =>
      ({ street_object_id: String(i + 1), street_type_name: "ул", street_name: "Улица " + i })) }));
    await idle(page);
    await page.selectOption("#region", "77");
    await page.fill("#city_search", "Моск");
    await page.locator("#street_group").waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#city"), "1380486");
    assert.equal(await page.locator("#city_note").isVisible(), false);
    await page.fill("#street_search", "Ули");
    await page.locator("#street_note").waitFor({ state: "visible" });
    assert.equal(await page.locator("#street_note").textContent(), "первые 200 улиц — уточните название");
  });
});

test("messages: each tab keeps its own line, a lost server is named in Russian", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page, vemora }) => {
    await idle(page);
    await page.click("#btn_export_csv");
    assert.equal(await info(page), "Ошибка: Выберите регион и населённый пункт");
    await page.click("#tab_settings");
    assert.equal(await info(page), "");
    await page.click("#tab_import");
    assert.equal(await info(page), "Ошибка: Выберите регион и населённый пункт");
    await chooseCity(page);
    vemora.stop();
    await page.click("#btn_export_csv");
    await waitFor(async () => (await info(page)) === "Ошибка: Нет связи с сервером vemora", "the lost server's message");
  });
});

test("a CSV export with coordinates shows its progress, counts what was not found, and Отмена ends it", async () => {
  const file = region("77");
  await env.fakes.post("yandex/region", { files: [file], miss_every: 7, street_every: 0 });
  await run({ vemora: { regions: [file], env: { YANDEX_GEOCODER_API_KEY: "Y" } } }, async ({ page }) => {
    await idle(page);
    await chooseCity(page);
    await chooseStreet(page);
    await page.check("#csv_coordinates");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn_export_csv")]);
    const text = fs.readFileSync(await download.path(), "utf8");
    const records = text.split("\n").filter((l) => l.trim() !== "").slice(1);
    const notFound = records.filter((l) => l.endsWith(";")).length;
    assert.ok(notFound > 0 && notFound < records.length);
    await waitFor(async () => (await info(page)).startsWith("Файл "), "the saved file's line");
    assert.equal(await info(page), `Файл ${download.suggestedFilename()} сохранён в папку загрузок, строк: ${records.length}, ` +
      `координаты не найдены: ${notFound}`);

    // Slow geocoding: the overlay counts rows against the total, and Отмена stops the server's calls.
    // The points found the first time are asked again only when the saved ones are refused.
    await env.fakes.fault("yandex", "delay", { times: null, delay_s: 0.4 });
    await page.check("#csv_ignore_saved");
    const [exported] = await Promise.all([page.waitForRequest((r) => r.url().includes("/api/get_addr")),
      page.click("#btn_export_csv")]);
    assert.equal(new URL(exported.url()).searchParams.get("ignore_saved_coordinates"), "1");
    const progress = page.locator("#loading_progress");
    await waitFor(async () => /^Строк: [1-9]\d* из \d+ · координаты не найдены: \d+$/.test(await progress.textContent()),
      "the export's progress");
    await page.click("#btn_loading_cancel");
    await idle(page);
    assert.equal(await info(page), "Выгрузка CSV отменена");
    const asked = (await env.fakes.requests("yandex")).length;
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok((await env.fakes.requests("yandex")).length <= asked + 1);
  });
});

const REGION_FILE_CHANGED = "Открытый файл региона сменился: выбор населённого пункта, улицы и дома сброшен, " +
  "выберите их заново";

async function chosen(page) {
  const lists = {};
  for (const id of ["city", "street", "house"]) lists[id] = [await page.inputValue(`#${id}`), (await optionsOf(page, id)).length];
  return lists;
}

test("another region file opened: the tab's choices go, and an export made in the old one is refused", async () => {
  await run({ vemora: { regions: [region("77"), region("50")], dotenv: (dir) => `REGIONS_DIR=${dir}\nACTIVE_REGION=77\n` } },
    async ({ page, vemora }) => {
      await idle(page);
      await chooseCity(page);
      await chooseStreet(page);
      await page.selectOption("#house", { index: 1 });
      const activate = (code) => fetch(`${vemora.url}/api/database/activate`, { method: "POST",
        headers: { "Content-Type": "application/json" }, body: JSON.stringify({ region_code: code }) });
      const empty = { city: ["", 0], street: ["", 0], house: ["", 0] };

      // Switched by another window: the export's answer names another file; nothing is saved.
      assert.equal((await activate("50")).status, 200);
      let downloads = 0;
      page.on("download", () => downloads++);
      await page.click("#btn_export_csv");
      await waitFor(async () => (await info(page)).startsWith(REGION_FILE_CHANGED), "the refused export");
      assert.equal(await info(page), REGION_FILE_CHANGED + ". Файл не сохранён");
      assert.equal(await page.locator("#sync_info").getAttribute("class"), "error");
      assert.deepEqual(await chosen(page), empty);
      assert.equal(await page.locator("#street_group").isVisible(), false);

      // Switched back while another tab was shown: showing the Import tab again finds out.
      // The list of regions is the new file's.
      await waitFor(async () => (await optionsOf(page, "region")).map(([code]) => code).join() === "50", "region 50 listed");
      await page.selectOption("#region", "50");
      await page.fill("#city_search", "Бала");
      await page.locator("#city").waitFor({ state: "visible" });
      await page.selectOption("#city", { label: "г Балашиха" });
      assert.equal((await activate("77")).status, 200);
      await page.click("#tab_settings");
      await page.click("#tab_import");
      await waitFor(async () => (await info(page)) === REGION_FILE_CHANGED, "the cleared choices");
      assert.deepEqual(await chosen(page), empty);
      assert.equal(downloads, 0);
    });
});

test("an export without rows is a warning and saves nothing; houses left out are named with the cause", async () => {
  const dir = tempDir();
  const file = path.join(dir, "gar_77.sqlite");
  fs.copyFileSync(region("77"), file);
  // A house of Москва listed a second time under another id: the two cannot be told apart.
  for (const rel of ["gar_data_addr", "gar_data_erp"]) {
    sqlite(file, `CREATE TEMP TABLE twin AS SELECT * FROM ${rel} WHERE house_object_id = (SELECT min(house_object_id)
      FROM ${rel} WHERE city_object_id = 1380486); UPDATE twin SET house_object_id = 99999999,
      house_object_guid = 'twin'; INSERT INTO ${rel} SELECT * FROM twin;`);
  }
  await run({ vemora: { regions: [file] } }, async ({ page }) => {
    await idle(page);
    await chooseCity(page);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn_export_csv")]);
    const rows = fs.readFileSync(await download.path(), "utf8").split("\n").filter((l) => l.trim() !== "").length - 1;
    await waitFor(async () => (await info(page)).startsWith("Файл "), "the saved file's line");
    assert.equal(await info(page), `Файл ${download.suggestedFilename()} сохранён в папку загрузок, строк: ${rows}; ` +
      "не выгружено домов: 2 — их адрес в файле совпал бы с адресом другого дома ГАР (одинаковые населённый пункт, " +
      "улица и номер); ERP не различил бы их");

    // The server answers a header and no row.
    await page.route("**/api/get_addr?*", async (route) => {
      const real = await route.fetch();
      const body = (await real.text()).split("\n")[0] + "\n";
      await route.fulfill({ response: real, body, headers: { ...real.headers(), "x-row-count": "0",
        "x-rows-left-out-same-address": "0" } });
    });
    let downloads = 0;
    page.on("download", () => downloads++);
    await page.click("#btn_export_csv");
    await waitFor(async () => (await info(page)).startsWith("Внимание"), "the warning");
    assert.equal(await info(page), "Внимание: выгрузка пуста (0 строк), файл не сохранён: в открытом регионе нет " +
      "домов по выбранному фильтру");
    assert.equal(await page.locator("#sync_info").getAttribute("class"), "error");
    await idle(page);
    assert.equal(downloads, 0);
  });
});

test("houses in the order people read them; one street found is chosen; no match says so", async () => {
  const houses = ["20", "2/3", "10", "1", "19/1", "2"].map((n, i) => ({ house_object_id: String(i + 1),
    house_object_guid: "g" + (i + 1), housenum: n, house_add_num_1: "", house_add_num_2: "" }));
  houses.push({ house_object_id: "7", house_object_guid: "g7", housenum: "1", house_add_num_1: "1", house_add_num_2: "" });
  await run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await page.route("**/api/search_street?*", (route) => route.fulfill({ json: new URL(route.request().url())
      .searchParams.get("street_name") === "Нет" ? [] : [{ street_object_id: "5", street_type_name: "ул", street_name: "Лесная" }] }));
    await page.route("**/api/search_house?*", (route) => route.fulfill({ json: houses }));
    await idle(page);
    await chooseCity(page);
    await page.fill("#street_search", "Нет");
    await page.locator("#street_note").waitFor({ state: "visible" });
    assert.equal(await page.locator("#street_note").textContent(), "ничего не найдено");
    await page.fill("#street_search", "Лесн");
    await waitFor(async () => (await page.inputValue("#street")) === "5", "the one street found to be chosen");
    await waitFor(async () => (await optionsOf(page, "house")).length === houses.length, "the house list");
    assert.deepEqual((await optionsOf(page, "house")).map(([, label]) => label),
      ["д. 1", "д. 1, корп. 1", "д. 2", "д. 2/3", "д. 10", "д. 19/1", "д. 20"]);
    assert.equal(await page.locator("#street_note").isVisible(), false);
  });
});
