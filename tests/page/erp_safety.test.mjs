// Writes go only where the operator means, Stop stops, and a refusing or unreachable ERP ends
// a run early: the ERP dialog and the Geocoder tab against vemora and the UserSide stand-in.
import assert from "node:assert/strict";
import { region, sqlite, suite, idle, calls, info, waitFor } from "./harness.mjs";

const env = suite();
const test = env.test;
const ERP_KEY = "K";
// Rows pushed at once by one page of a bulk push (kPushWorkers on the server).
const PUSH_WORKERS = 20;

const WRITE_ACTIONS = new Set(["add_province", "add_district", "add_city", "add_area", "add_street", "add_house",
  "edit_building_coord"]);

async function writes() {
  return (await env.fakes.usersideCalls()).filter((r) => WRITE_ACTIONS.has(r.param("action")));
}

function withSavedErp(url = env.fakes.usersideUrl) {
  return { dotenv: (d) => `REGIONS_DIR=${d}\nERP_URL=${url}\nERP_KEY=${ERP_KEY}\n` };
}

async function message(page) {
  return page.locator("#m_message").textContent();
}

async function counters(page) {
  const read = async (id) => Number(await page.locator(`#${id}`).textContent());
  return { processed: await read("m_processed"), added: await read("m_added"), exists: await read("m_exists"),
    errors: await read("m_errors") };
}

async function chooseStreet(page) {
  await page.selectOption("#region", "77");
  await page.fill("#city_search", "Моск");
  await page.locator("#street_group").waitFor({ state: "visible" }); // the one match is chosen
  await page.fill("#street_search", "Лесн");
  await page.locator("#street").waitFor({ state: "visible" });
  await page.selectOption("#street", { label: "ул Лесная" });
  await page.locator("#house").waitFor({ state: "visible" });
}

async function finished(page) {
  await waitFor(async () => (await page.locator("#btn_close_erp_modal").isEnabled()) &&
    !(await message(page)).startsWith("Выполняется") && (await message(page)) !== "Идет обработка…", "the push to end", 60000);
}

test("Stop during a batch: the server stops within the rows under way and the dialog keeps the counts", async () => {
  const file = region("77", { houses: 1500 });
  await env.fakes.usersideLatency(0.2, "add_house");
  await env.run({ vemora: { regions: [file], ...withSavedErp() } }, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
    await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
    await page.check("#erp_confirm_wide");
    await page.click("#btn_start_sync");
    await waitFor(async () => (await env.fakes.usersideCalls("add_house")).length >= 60, "the first houses", 30000);
    // The counters move while the first batch of 1000 is still under way.
    await waitFor(async () => (await counters(page)).processed > 0, "the counters to move within the batch");
    assert.equal(page.apiResults.filter((r) => r.path === "/api/push_to_erp").length, 0);
    // The options and the address cannot change under a running push.
    for (const id of ["with_coordinates", "with_polygon", "erp_confirm_wide"]) {
      assert.equal(await page.locator(`#${id}`).isDisabled(), true, id);
    }
    assert.equal(await page.locator("#erp_url").getAttribute("readonly"), "");
    const atClick = { writes: (await writes()).length, houses: (await env.fakes.usersideCalls("add_house")).length };
    const [answer] = await Promise.all([page.waitForResponse("**/api/cancel_erp"), page.click("#btn_cancel_sync")]);
    assert.equal(answer.status(), 200);
    const atServer = { writes: (await writes()).length, houses: (await env.fakes.usersideCalls("add_house")).length };
    await finished(page);
    const end = { writes: (await writes()).length, houses: (await env.fakes.usersideCalls("add_house")).length };
    console.log(`writes the ERP received after Stop: ${end.writes - atClick.writes} after the click ` +
      `(${end.houses - atClick.houses} houses), ${end.writes - atServer.writes} after the server heard it`);
    // Once the server has heard Stop only rows already under way may still write their house.
    assert.ok(end.houses - atServer.houses <= PUSH_WORKERS, `houses written after Stop: ${end.houses - atServer.houses}`);
    assert.equal(calls(page, "/api/push_to_erp").length, 1);
    const houses = (await env.fakes.usersideObjects("house")).length;
    const shown = await counters(page);
    assert.equal(shown.processed, (await env.fakes.usersideCalls("add_house")).length);
    assert.equal(shown.added, houses);
    assert.equal(await message(page), `Остановлено (обработано ${shown.processed}, добавлено ${houses}, уже есть 0, ошибок 0)`);
    assert.ok(houses < 1000);
    // Nothing more arrives once the dialog has said so.
    const settled = (await writes()).length;
    await new Promise((r) => setTimeout(r, 600));
    assert.equal((await writes()).length, settled);
    assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
    assert.equal(await page.locator("#m_errors_stat").evaluate((e) => e.classList.contains("nonzero")), false);
  });
});

test("an ERP that refuses the key or cannot be reached ends the push early and says why", async (t) => {
  const file = region("77");
  const street = JSON.parse(sqlite(file, "SELECT COUNT(*) AS n FROM gar_data_erp WHERE street_name = 'Лесная'"))[0].n;
  const cases = [
    { name: "a wrong key", url: () => env.fakes.usersideUrl, key: "WRONG", cause: "ERP отклонил ключ API", maxCalls: 1 },
    { name: "an unreachable ERP", url: () => "http://127.0.0.1:1/api", key: ERP_KEY, cause: "ERP недоступен: соединение отклонено (", maxCalls: 0 },
  ];
  await env.fakes.usersideConfigure({ key: ERP_KEY });
  await env.run({ vemora: { regions: [file] } }, async ({ page }) => {
    await idle(page);
    await chooseStreet(page);
    await page.click("#btn_open_erp_modal");
    for (const c of cases) {
      await t.test(c.name, async () => {
        await env.fakes.post("requests/clear");
        const before = (await env.fakes.usersideCalls()).length;
        await page.fill("#erp_url", c.url());
        await page.fill("#erp_key", c.key);
        await page.click("#btn_start_sync");
        await finished(page);
        const made = (await env.fakes.usersideCalls()).length - before;
        console.log(`${c.name}: ERP calls ${made}, rows processed ${(await counters(page)).processed} of ${street}`);
        assert.ok((await message(page)).startsWith("Остановлено: " + c.cause), await message(page));
        assert.equal(await info(page), await message(page));
        assert.equal(await page.locator("#sync_info").evaluate((e) => e.classList.contains("error")), true);
        assert.ok(made <= c.maxCalls, `calls made: ${made}`);
        assert.ok((await counters(page)).processed <= PUSH_WORKERS);
        assert.equal(calls(page, "/api/push_to_erp").length, cases.indexOf(c) + 1);
      });
    }
  });
});

test("the Geocoder tab: a refused key is an error, never an empty list or an ok backfill", async () => {
  await env.fakes.usersideConfigure({ key: "another" });
  await env.run({ vemora: { regions: [region("77")], ...withSavedErp(), env: { YANDEX_GEOCODER_API_KEY: "Y" } } },
    async ({ page }) => {
    await idle(page);
    await page.click("#tab_sync");
    await page.focus("#erp_city");
    await waitFor(async () => (await info(page)) === "Ошибка: ERP отклонил ключ API", "the lookup's error");
    assert.equal(await page.locator("#erp_city_search_wrap").isVisible(), false);
    await page.check("#backfill_confirm_all");
    const before = (await env.fakes.usersideCalls()).length;
    await page.click("#btn_backfill_house_coords");
    await idle(page);
    assert.match(await info(page), /^Ошибка: ERP отклонил ключ API\. Получено домов из ERP: 0;/);
    assert.equal((await env.fakes.usersideCalls()).length - before, 1);
  });
});

test("the dialog writes to the ERP the saved settings name, and says which", async () => {
  await env.fakes.usersideConfigure({ key: ERP_KEY });
  await env.fakes.usersideAdd("city", "Тверь", { province_id: (await env.fakes.usersideAdd("province", "Тверская обл")).id });
  const first = env.fakes.usersideUrl;
  const second = first.replace("127.0.0.1", "localhost");
  await env.run({ vemora: { regions: [region("77")], ...withSavedErp(first) } }, async ({ page }) => {
    await idle(page);
    await page.click("#tab_sync");
    await page.focus("#erp_city");
    await page.locator("#erp_city_search_wrap").waitFor({ state: "visible" });
    await idle(page);
    await page.click("#tab_import");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.inputValue("#erp_url"), first);
    assert.equal(await page.locator("#erp_target").textContent(), `Запись в ERP: ${new URL(first).host}`);
    await page.click("#btn_close_erp_modal");

    await page.click("#tab_settings");
    await page.fill("#settings_env_erp_url", second);
    await page.click("#btn_save_settings");
    await waitFor(async () => (await info(page)).startsWith("Параметры сохранены"), "the save", 60000);
    await idle(page);
    await page.click("#tab_import");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.inputValue("#erp_url"), second);
    assert.equal(await page.locator("#erp_target").textContent(), `Запись в ERP: ${new URL(second).host}`);
    await page.click("#btn_close_erp_modal");

    // The other ERP's cities are read anew, from the saved address.
    await page.click("#tab_sync");
    assert.equal(await page.locator("#erp_city_search_wrap").isVisible(), false);
    await page.focus("#erp_city");
    await page.locator("#erp_city_search_wrap").waitFor({ state: "visible" });
    const lookups = calls(page, "/api/admin/erp_cities");
    assert.equal(lookups.length, 2);
    assert.equal(JSON.parse(lookups[1].body).erp_url, second);
  });
});

test("before a push the dialog says what will be written; wider than a street needs a second yes", async (t) => {
  const file = region("77");
  const count = (where) => JSON.parse(sqlite(file, `SELECT COUNT(*) AS n FROM gar_data_erp WHERE ${where}`))[0].n;
  await env.run({ vemora: { regions: [file], ...withSavedErp() } }, async ({ page }) => {
    await idle(page);
    const cases = [
      { name: "the whole region", choose: () => page.selectOption("#region", "77"),
        scope: "Будет записано: Регион: г Москва, населённый пункт: весь регион", n: count("region_code = '77'"),
        confirm: "Да, записать весь регион" },
      { name: "a whole settlement", choose: async () => {
        await page.fill("#city_search", "Моск");
        await page.locator("#street_group").waitFor({ state: "visible" });
      }, scope: "Будет записано: Регион: г Москва, населённый пункт: г Москва, улица: весь населённый пункт",
        n: count("city_name = 'Москва'"), confirm: "Да, записать весь населённый пункт" },
      { name: "one street", choose: async () => {
        await page.fill("#street_search", "Лесн");
        await page.locator("#street").waitFor({ state: "visible" });
        await page.selectOption("#street", { label: "ул Лесная" });
      }, scope: "Будет записано: Регион: г Москва, населённый пункт: г Москва, улица: ул Лесная",
        n: count("street_name = 'Лесная'"), confirm: null },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await c.choose();
        await page.click("#btn_open_erp_modal");
        await page.locator("#erp_scope .count", { hasText: /\d/ }).waitFor();
        assert.equal(await page.locator("#erp_scope").textContent(), `${c.scope}Домов: ${c.n}`);
        assert.equal(await page.locator("#erp_confirm_wrap").isVisible(), c.confirm !== null);
        assert.equal(await page.locator("#btn_start_sync").isDisabled(), c.confirm !== null);
        if (c.confirm) {
          assert.match(await page.locator("#erp_confirm_text").textContent(), new RegExp(`^${c.confirm} \\(${c.n} дом`));
          await page.check("#erp_confirm_wide");
          assert.equal(await page.locator("#btn_start_sync").isEnabled(), true);
        }
        await page.click("#btn_close_erp_modal");
      });
    }
    assert.deepEqual(calls(page, "/api/push_count").map((c) => Object.fromEntries(c.params)).at(-1),
      { region_code: "77", city_object_id: await page.inputValue("#city"), street_object_id: await page.inputValue("#street") });
    assert.equal(calls(page, "/api/push_to_erp").length, 0);
  });
});
