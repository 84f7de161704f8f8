// The Geocoder tab in a real browser against vemora and the UserSide stand-in.
import assert from "node:assert/strict";
import { region, scenario, withDiagnostics, suite, idle, calls, info, waitFor } from "./harness.mjs";

const env = suite();
const test = env.test;
const ERP_KEY = "K";
const REQUIRED = "Ошибка: Укажите ключ API ERP на вкладке «Параметры»";

function run(opts, body) {
  const dotenv = (d) => `REGIONS_DIR=${d}\nERP_URL=${env.fakes.usersideUrl}\nERP_KEY=${ERP_KEY}\n`;
  return scenario({ fakes: env.fakes, browser: env.browser,
    vemora: { regions: [region("77")], dotenv, env: { YANDEX_GEOCODER_API_KEY: "Y" } }, ...opts }, body);
}

// Two cities with streets and houses in the stand-in; returns their ids.
async function seedErp() {
  const f = env.fakes;
  await f.usersideConfigure({ key: ERP_KEY });
  const province = (await f.usersideAdd("province", "Тверская обл")).id;
  const tver = (await f.usersideAdd("city", "Тверь", { province_id: province })).id;
  const torzhok = (await f.usersideAdd("city", "Торжок", { province_id: province })).id;
  const unnamed = (await f.usersideAdd("city", "Безымянный", { province_id: province, extra: { name: "" } })).id;
  const streets = {};
  for (const [city, names] of [[tver, ["Ленина", "лесная", "Садовая"]], [torzhok, ["Мира"]]]) {
    for (const name of names) streets[name] = (await f.usersideAdd("street", name, { city_id: city })).id;
  }
  return { tver: String(tver), torzhok: String(torzhok), unnamed: String(unnamed), streets };
}

async function labels(page, id) {
  return page.locator(`#${id} option`).evaluateAll((opts) => opts.map((o) => o.textContent));
}

async function loadCities(page) {
  await idle(page);
  await page.click("#tab_sync");
  await page.focus("#erp_city");
  await page.locator("#erp_city_search_wrap").waitFor({ state: "visible" });
  await idle(page);
}

async function chooseCity(page, id) {
  await page.selectOption("#erp_city", id);
  await page.locator("#erp_street_wrap").waitFor({ state: "visible" });
}

async function loadStreets(page) {
  await page.focus("#erp_street");
  await page.locator("#erp_street_search_wrap").waitFor({ state: "visible" });
  await idle(page);
}

test("focusing the city select twice during its load sends one request", async () => {
  const ids = await seedErp();
  await env.fakes.usersideLatency(1.0, "get_city");
  await run({}, async ({ page }) => {
    await idle(page);
    await page.click("#tab_sync");
    await page.focus("#erp_city");
    await page.locator("#loading_text", { hasText: "Загружаем города из ERP..." }).waitFor();
    await page.locator("#erp_city").blur();
    await page.focus("#erp_city");
    await page.locator("#erp_city").dispatchEvent("pointerdown");
    await page.locator("#erp_city_search_wrap").waitFor({ state: "visible" });
    await idle(page);
    assert.equal(calls(page, "/api/admin/erp_cities").length, 1);
    assert.equal((await env.fakes.usersideCalls("get_city")).length, 1);
    assert.deepEqual(JSON.parse(calls(page, "/api/admin/erp_cities")[0].body),
      { erp_url: env.fakes.usersideUrl, erp_key: ERP_KEY, limit: 1000 });
    // A city without a name is listed by its id.
    assert.deepEqual(await labels(page, "erp_city"), ["-- без фильтра --", "Тверь", "Торжок", ids.unnamed]);
    // Later focuses load nothing more.
    await page.locator("#erp_city_search").focus();
    await page.focus("#erp_city");
    assert.equal(calls(page, "/api/admin/erp_cities").length, 1);
  });
});

test("with no ERP key saved nothing is sent and the operator is told", async (t) => {
  const ids = await seedErp();
  const cases = [
    { name: "city load", act: async (page) => page.focus("#erp_city"), path: "/api/admin/erp_cities" },
    { name: "street load", prepare: async (page) => { await loadCities(page); await chooseCity(page, ids.tver); },
      act: async (page) => page.focus("#erp_street"), path: "/api/admin/erp_streets" },
    { name: "backfill", act: async (page) => page.click("#btn_backfill_house_coords"), path: "/api/admin/backfill_erp_coords" },
  ];
  await run({}, async ({ page }) => {
    for (const c of cases) {
      await t.test(c.name, () => withDiagnostics(page, async () => {
        await page.reload();
        await idle(page);
        await page.click("#tab_sync");
        if (c.prepare) await c.prepare(page);
        // The saved key, not the form's field, is what counts: a key typed but not saved changes nothing.
        await page.click("#tab_settings");
        await page.fill("#settings_env_erp_key", "typed-not-saved");
        await page.evaluate(() => { state.env = { ...state.env, erp_key: "" }; });
        await page.click("#tab_sync");
        if (await page.locator("#backfill_confirm_wrap").isVisible()) await page.check("#backfill_confirm_all");
        await c.act(page);
        await waitFor(async () => (await info(page)) === REQUIRED, REQUIRED);
        assert.equal(calls(page, c.path).length, 0);
        assert.equal(await page.locator("#loading_overlay").isVisible(), false);
      }));
    }
    // Settings saved since: the tab says what is missing now, and nothing once nothing is.
    const saved = await page.evaluate(() => state.env);
    for (const [env, shown] of [[{ ...saved, erp_url: "" }, "Ошибка: Укажите адрес и ключ API ERP на вкладке «Параметры»"],
      [{ ...saved, erp_key: ERP_KEY }, ""]]) {
      await page.evaluate((e) => { state.env = e; }, env);
      await page.click("#tab_import");
      await page.click("#tab_sync");
      assert.equal(await info(page), shown);
    }
  });
});

test("an unreachable ERP is said in Russian, and the message goes once other ERP settings are saved", async () => {
  const ids = await seedErp();
  const dotenv = (d) => `REGIONS_DIR=${d}\nERP_URL=http://127.0.0.1:1/api.php\nERP_KEY=${ERP_KEY}\n`;
  await run({ vemora: { regions: [region("77")], dotenv, env: { YANDEX_GEOCODER_API_KEY: "Y" } } }, async ({ page }) => {
    await idle(page);
    await page.click("#tab_sync");
    await page.focus("#erp_city");
    await waitFor(async () => (await info(page)) === "Ошибка: ERP недоступен: соединение отклонено", "the lookup's error");
    // The save as the server answers it without a restart, and the settings it then reads.
    await page.route("**/api/settings", async (route) => {
      if (route.request().method() === "POST") return route.fulfill({ json: { status: "ok" } });
      const answer = await (await route.fetch()).json();
      return route.fulfill({ json: { ...answer, env: { ...answer.env, erp_url: env.fakes.usersideUrl } } });
    });
    await page.click("#tab_settings");
    await page.fill("#settings_env_erp_url", env.fakes.usersideUrl);
    await page.click("#btn_save_settings");
    await waitFor(async () => (await info(page)).startsWith("Параметры сохранены"), "the save");
    await page.click("#tab_sync");
    assert.equal(await info(page), "");
    await loadCities(page);
    assert.equal(JSON.parse(calls(page, "/api/admin/erp_cities").at(-1).body).erp_url, env.fakes.usersideUrl);
    assert.deepEqual(await labels(page, "erp_city"), ["-- без фильтра --", "Тверь", "Торжок", ids.unnamed]);
    assert.equal(await info(page), "");
  });
});

test("streets: filtering in capitals, another city empties the list and loads its own on the next focus", async () => {
  const ids = await seedErp();
  await run({}, async ({ page }) => {
    await loadCities(page);
    assert.equal(await page.locator("#erp_street_label").isVisible(), false);
    await page.fill("#erp_city_search", "ТВЕ");
    await waitFor(async () => (await labels(page, "erp_city")).length === 2, "the filtered cities");
    assert.deepEqual(await labels(page, "erp_city"), ["-- без фильтра --", "Тверь"]);
    await chooseCity(page, ids.tver);
    assert.equal(await page.inputValue("#erp_city_search"), "");
    assert.equal((await labels(page, "erp_city")).length, 4);
    assert.equal(await page.locator("#erp_street_search_wrap").isVisible(), false);

    await loadStreets(page);
    assert.deepEqual(JSON.parse(calls(page, "/api/admin/erp_streets")[0].body),
      { erp_url: env.fakes.usersideUrl, erp_key: ERP_KEY, city_id: ids.tver, limit: 1000 });
    assert.deepEqual(await labels(page, "erp_street"), ["-- без фильтра по улице --", "Ленина", "лесная", "Садовая"]);
    await page.selectOption("#erp_street", String(ids.streets["лесная"]));
    await page.fill("#erp_street_search", "ЛЕ");
    await waitFor(async () => (await labels(page, "erp_street")).length === 3, "the filtered streets");
    assert.deepEqual(await labels(page, "erp_street"), ["-- без фильтра по улице --", "Ленина", "лесная"]);
    assert.equal(await page.inputValue("#erp_street"), String(ids.streets["лесная"]));

    await chooseCity(page, ids.torzhok);
    assert.deepEqual(await labels(page, "erp_street"), ["-- выберите улицу --"]);
    assert.equal(await page.inputValue("#erp_street_search"), "");
    assert.equal(await page.locator("#erp_street_search_wrap").isVisible(), false);
    await loadStreets(page);
    const sent = calls(page, "/api/admin/erp_streets");
    assert.equal(sent.length, 2);
    assert.equal(JSON.parse(sent[1].body).city_id, ids.torzhok);
    assert.deepEqual(await labels(page, "erp_street"), ["-- без фильтра по улице --", "Мира"]);
  });
});

test("a city with neither name nor id is left out", async () => {
  await run({}, async ({ page }) => {
    await page.route("**/api/admin/erp_cities", (route) => route.fulfill({ json: { data: [
      { id: "1", name: " Тверь " }, { id: "", name: "" }, { id: 7, name: "" }, { name: null }, "x"] } }));
    await loadCities(page);
    assert.deepEqual(await page.locator("#erp_city option").evaluateAll((o) => o.map((x) => [x.value, x.textContent])),
      [["", "-- без фильтра --"], ["1", "Тверь"], ["7", "7"]]);
  });
});

test("backfill answers: the counters line with its tails, the cancelled text and errors", async (t) => {
  const counts = { houses_from_erp: 14, ok: 7, skip_has_coord: 2, skip_no_subscribers: 0, skip_no_addr: 1, geo_err: 1,
    geo_approx: 2, edit_err: 0, dedup: 1 };
  const line = "Получено домов из ERP: 14; Записано координат: 7; Пропущено (уже есть координаты): 2; " +
    "Пропущено (нет абонентов): 0; Нет полного адреса: 1; Не удалось получить координаты по адресу: 1; " +
    "Найдены приблизительно (не дом, не записаны): 2; Ошибки записи в ERP: 0; Дубликаты (после объединения выборок): 1; " +
    "Из кэша: 0";
  const cases = [
    { name: "ok", status: 200, json: { status: "ok", stats: { ...counts, dry_run: false } }, info: line,
      message: "Заполнение координат завершено" },
    { name: "dry run with warnings and odd values", status: 200,
      json: { status: "ok", stats: { ...counts, ok: "7", dry_run: true,
        warnings: ["ERP не листает список населённых пунктов дальше первых 1000 записей: прочитаны только они", ""] } },
      info: line.replace("Записано координат: 7", "Записано координат: 0") + "; пробный прогон (ERP не изменяли) " +
        "(ERP не листает список населённых пунктов дальше первых 1000 записей: прочитаны только они)",
      message: "Заполнение координат завершено" },
    { name: "cancelled", status: 200, json: { status: "cancelled", message: "context canceled", stats: counts },
      info: "Заполнение координат остановлено. " + line, message: "Заполнение координат остановлено" },
    { name: "stopped by the ERP", status: 502, json: { status: "error", error: "ERP отклонил ключ API", stats: counts },
      info: "Ошибка: ERP отклонил ключ API. " + line, message: "Ошибка: ERP отклонил ключ API. " + line },
    { name: "refused with a message only", status: 400, json: { message: "geocoder not ready" },
      info: "Ошибка: geocoder not ready", message: "Ошибка: geocoder not ready" },
    { name: "refused without a text", status: 500, json: null, info: "Ошибка: HTTP 500", message: "Ошибка: HTTP 500" },
  ];
  await run({}, async ({ page }) => {
    await idle(page);
    await page.click("#tab_sync");
    await page.check("#backfill_with_subscribers_only");
    // No city chosen: every city of the ERP, which needs a second yes.
    assert.equal(await page.locator("#btn_backfill_house_coords").textContent(), "Заполнить координаты: все города ERP");
    assert.equal(await page.locator("#btn_backfill_house_coords").isDisabled(), true);
    await page.check("#backfill_confirm_all");
    for (const c of cases) {
      await t.test(c.name, () => withDiagnostics(page, async () => {
        await page.unrouteAll();
        await page.route("**/api/admin/backfill_erp_coords", (route) => route.fulfill({ status: c.status, json: c.json }));
        await page.click("#btn_backfill_house_coords");
        await idle(page);
        assert.equal(await info(page), c.info);
        assert.equal(await page.locator("#m_message").textContent(), c.message);
        assert.equal(await page.locator("#loading_cancel_wrap").isVisible(), false);
      }));
    }
    const sent = calls(page, "/api/admin/backfill_erp_coords");
    assert.deepEqual(JSON.parse(sent[0].body), { erp_url: env.fakes.usersideUrl, erp_key: ERP_KEY, limit: 1000, dry_run: false,
      with_polygon: false, with_subscribers_only: true, sleep_ms: -1, ignore_saved_coordinates: false,
      geocode_country_prefix: "Россия", city_id: "", street_id: "" });
  });
});

// A city of `count` houses without coordinates that the Yandex stand-in can place (house number
// `streetOnly` only as its street), plus one that already has them; every coordinate write answers
// `latency` seconds late.
async function seedBackfill(count, latency, streetOnly = 0) {
  const f = env.fakes;
  await f.usersideConfigure({ key: ERP_KEY });
  await f.yandexConfigure({ api_key: "Y" });
  const province = (await f.usersideAdd("province", "Тверская обл")).id;
  const city = (await f.usersideAdd("city", "Тверь", { province_id: province })).id;
  const street = (await f.usersideAdd("street", "Ленина", { city_id: city })).id;
  for (let n = 1; n <= count; n++) {
    const fullName = `г Тверь, ул Ленина, д. ${n}`;
    await f.usersideAdd("house", null, { city_id: city, street_id: street, number: String(n), full_name: fullName });
    const level = n === streetOnly ? { match: "road" } : {};
    await f.post("yandex/answer", { query: `Россия, ${fullName}`, script: { lat: 56.85 + n / 1000, lon: 35.9, ...level } });
  }
  await f.usersideAdd("house", null, { city_id: city, street_id: street, number: "99", coord: "56.8,35.8",
    full_name: "г Тверь, ул Ленина, д. 99" });
  await f.usersideLatency(latency, "edit_building_coord");
  return String(city);
}

async function chooseErpCity(page, cityId) {
  await loadCities(page);
  await chooseCity(page, cityId);
}

test("a slow backfill shows its progress, then leaves the counters line", async () => {
  // Writes slower than the page's one-second look: the current house shows only while it is worked on.
  const city = await seedBackfill(4, 1.2, 2);
  await run({}, async ({ page }) => {
    await chooseErpCity(page, city);
    await page.click("#btn_backfill_house_coords");
    await page.locator("#loading_cancel_wrap").waitFor({ state: "visible" });
    assert.equal(await page.locator("#loading_text").textContent(), "Заполняем координаты домов…");
    const progress = page.locator("#loading_progress");
    const first = await waitFor(async () => /Сейчас: /.test(await progress.textContent()) && progress.textContent(),
      "the first progress");
    assert.match(first,
      /^Получено домов: 5 · Записано: \d · Пропущено: [01] · Не удалось: 0 · Приблизительно: [01] · Из кэша: 0Сейчас: г Тверь, ул Ленина, д\. \d$/);
    await waitFor(async () => { const now = await progress.textContent(); return now !== "" && now !== first; },
      "the progress to move on");
    await idle(page);
    // A city walk lists the city's houses, then each street's: the second sighting counts as a duplicate.
    // House 2 is found only as its street: counted apart, nothing written for it.
    assert.equal(await info(page), "Получено домов из ERP: 10; Записано координат: 3; Пропущено (уже есть координаты): 1; " +
      "Пропущено (нет абонентов): 0; Нет полного адреса: 0; Не удалось получить координаты по адресу: 0; " +
      "Найдены приблизительно (не дом, не записаны): 1; Ошибки записи в ERP: 0; Дубликаты (после объединения выборок): 5; " +
      "Из кэша: 0");
    assert.equal(await page.locator("#m_message").textContent(), "Заполнение координат завершено");
    assert.equal(await progress.textContent(), "");
    assert.equal(await page.locator("#loading_cancel_wrap").isVisible(), false);
    const [sent] = calls(page, "/api/admin/backfill_erp_coords");
    assert.equal(JSON.parse(sent.body).city_id, city);
    assert.equal((await env.fakes.usersideCalls("edit_building_coord")).length, 3);
  });
});

test("a spent geocoder quota ends the backfill with its cause; OpenStreetMap is credited when it geocodes", async () => {
  const city = await seedBackfill(4, 0);
  await env.fakes.yandexConfigure({ api_key: "Y", daily_limit: 1 });
  await run({}, async ({ page }) => {
    await chooseErpCity(page, city);
    assert.equal(await page.locator("#geocoder_attribution").isVisible(), false);
    await page.click("#btn_backfill_house_coords");
    await idle(page);
    assert.match(await info(page), /^Ошибка: Yandex: исчерпан суточный лимит ключа\. Получено домов из ERP: 5; Записано координат: 1;/);
    assert.equal((await env.fakes.requests("yandex")).length, 2);
    // The geocoder chosen in the Settings tab, saved or not, decides the credit line.
    await page.click("#tab_settings");
    await page.selectOption("#settings_env_geocoder_provider", "osm");
    await page.click("#tab_sync");
    assert.equal(await page.locator("#geocoder_attribution").textContent(), "Координаты: © участники OpenStreetMap");
    assert.equal(await page.locator("#geocoder_attribution").isVisible(), true);
  });
});

test("a backfill stopped from the overlay ends and the ERP hears no more of it", async () => {
  const city = await seedBackfill(8, 1.0);
  await run({}, async ({ page }) => {
    await chooseErpCity(page, city);
    await page.click("#btn_backfill_house_coords");
    await waitFor(async () => (await env.fakes.usersideCalls("edit_building_coord")).length >= 1, "the first write");
    // The overlay's counters are kept when the run is stopped.
    await page.locator("#loading_progress", { hasText: "Получено домов" }).waitFor();
    await page.click("#btn_loading_cancel");
    await idle(page);
    assert.match(await info(page), /^Заполнение координат остановлено\. Получено домов из ERP: \d+; Записано координат: [0-8];/);
    assert.equal(await page.locator("#m_message").textContent(), "Заполнение координат остановлено");
    assert.equal(await page.locator("#loading_cancel_wrap").isVisible(), false);
    // The stand-in's call count settles well before the run would have ended.
    let last = -1;
    let stableSince = Date.now();
    await waitFor(async () => {
      const n = (await env.fakes.requests("userside")).length;
      if (n !== last) { last = n; stableSince = Date.now(); }
      return Date.now() - stableSince > 2500;
    }, "the ERP calls to stop", 20000);
    assert.ok((await env.fakes.usersideCalls("edit_building_coord")).length < 8);
    // The tab keeps its choices.
    assert.equal(await page.inputValue("#erp_city"), city);
  });
});

test("a filter that hides the chosen city or street clears it visibly and the start button says what it covers", async () => {
  const ids = await seedErp();
  await run({}, async ({ page }) => {
    await loadCities(page);
    const start = page.locator("#btn_backfill_house_coords");
    await chooseCity(page, ids.tver);
    assert.equal(await start.textContent(), "Заполнить координаты: Тверь (все улицы)");
    await loadStreets(page);
    await page.selectOption("#erp_street", String(ids.streets["Садовая"]));
    assert.equal(await start.textContent(), "Заполнить координаты: Тверь, Садовая");
    await page.fill("#erp_street_search", "Лен");
    await waitFor(async () => (await page.inputValue("#erp_street")) === "", "the street choice cleared");
    assert.equal(await info(page), "Фильтр скрыл улицу «Садовая» — выбор снят");
    assert.equal(await start.textContent(), "Заполнить координаты: Тверь (все улицы)");

    await page.fill("#erp_city_search", "Торж");
    await waitFor(async () => (await page.inputValue("#erp_city")) === "", "the city choice cleared");
    assert.equal(await info(page), "Фильтр скрыл населённый пункт «Тверь» — выбор снят");
    assert.equal(await page.locator("#erp_street_wrap").isVisible(), false);
    assert.equal(await start.textContent(), "Заполнить координаты: все города ERP");
    assert.equal(await start.isDisabled(), true);
    assert.equal(await page.locator("#backfill_confirm_wrap").isVisible(), true);
    assert.equal(calls(page, "/api/admin/backfill_erp_coords").length, 0);
    // The message belongs to this tab.
    await page.click("#tab_import");
    assert.equal(await info(page), "");
    await page.click("#tab_sync");
    assert.equal(await info(page), "Фильтр скрыл населённый пункт «Тверь» — выбор снят");
  });
});

test("the page's words: a Russian title, one name of the settings tab, населённый with ё", async () => {
  await run({}, async ({ page }) => {
    await idle(page);
    assert.equal(await page.title(), "Импорт адресов в ERP");
    // Every text of the markup and the lists the page fills, shown or not, with the words
    // of its attributes.
    const words = await page.evaluate(() => {
      const body = document.body.cloneNode(true);
      body.querySelectorAll("script").forEach((s) => s.remove());
      const attrs = [...body.querySelectorAll("[placeholder], [aria-label], [title]")]
        .flatMap((e) => ["placeholder", "aria-label", "title"].map((a) => e.getAttribute(a) || ""));
      return [body.textContent, ...attrs].join("\n");
    });
    assert.doesNotMatch(words, /населенн/i);
    assert.doesNotMatch(words, /Настройк/i);
    assert.match(words, /Населённый пункт/);
    assert.equal(await page.locator("#tab_settings").textContent(), "Параметры");
  });
});
