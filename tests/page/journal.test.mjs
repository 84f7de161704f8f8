// The Журнал tab against vemora's journal of ERP writes and the UserSide stand-in: pushes made
// through the dialog listed with their counters and rows, and a stopped push continued.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { region, suite, idle, chooseLesnaya, calls, info, waitFor, withDiagnostics } from "./harness.mjs";

const env = suite();
const test = env.test;
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

async function openDialog(page) {
  await page.click("#btn_open_erp_modal");
  await page.fill("#erp_url", env.fakes.usersideUrl);
  await page.fill("#erp_key", "K");
}

const message = (page) => page.locator("#m_message").textContent();

async function pushStreet(page) {
  await idle(page);
  await chooseLesnaya(page);
  const houses = (await page.locator("#house option").count()) - 1;
  await openDialog(page);
  await page.click("#btn_start_sync");
  await waitFor(async () => (await message(page)) === "Адреса обработаны", "the push to end", 60000);
  await page.click("#btn_close_erp_modal");
  return houses;
}

const firstRun = (page) => page.locator("#journal_runs li.run").first();
const shownRows = (page) => page.locator("#journal_rows_body tr");

async function chooseOutcome(page, value, rows) {
  await page.selectOption("#journal_outcome", value);
  await waitFor(async () => (await shownRows(page).count()) === rows, `${rows} rows with outcome "${value}"`);
}

async function axeViolations(page) {
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished)));
  await page.evaluate(AXE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"], resultTypes: ["violations"] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

test("a push of the dialog is listed with its counters, its rows open and filter by outcome", async (t) => {
  await env.run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    // One house the ERP refuses, so that the outcomes differ.
    await env.fakes.usersideFault("add_house", "status", { status: 200, skip: 2,
      body_json: { Result: "ERROR", ErrorText: "Дом не принят" }, content_type: "application/json" });
    const houses = await pushStreet(page);
    await page.click("#tab_journal");
    await waitFor(async () => (await page.locator("#journal_runs li.run").count()) === 1, "the run listed");
    const run = await firstRun(page).textContent();
    for (const part of ["пакетная загрузка", "Регион 77: Москва, Лесная", `ERP: 127.0.0.1:${env.fakes.port}`,
      `добавлено ${houses - 1}, уже есть 0, ошибок 1, пропущено 0`, "Состояние: завершён"]) {
      assert.ok(run.includes(part), `"${part}" in ${JSON.stringify(run)}`);
    }
    assert.ok(!run.includes("пропущено уже записанных"), run);
    assert.equal(await firstRun(page).getByRole("button", { name: /Продолжить/ }).count(), 0);

    await firstRun(page).getByRole("button", { name: /^Записи/ }).click();
    await waitFor(async () => (await shownRows(page).count()) === houses, "the rows of the run");
    assert.equal(await page.locator("#journal_rows_note").textContent(), `Записей: ${houses}`);
    const id = (await firstRun(page).getAttribute("data-run-id"));
    const csv = page.locator("#journal_rows_csv");
    assert.equal(await csv.getAttribute("href"), `/api/journal/runs/${id}/rows.csv`);

    await chooseOutcome(page, "error", 1);
    const [row] = await shownRows(page).evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(row[2], "ошибка");
    assert.match(row[7], /Дом не принят/);
    assert.equal(await csv.getAttribute("href"), `/api/journal/runs/${id}/rows.csv?outcome=error`);
    assert.equal(await firstRun(page).locator("a[data-journal-csv]").getAttribute("href"),
      `/api/journal/runs/${id}/rows.csv?outcome=error`);
    await chooseOutcome(page, "added", houses - 1);
    assert.deepEqual([...new Set(await shownRows(page).locator("td:nth-child(3)").allTextContents())], ["добавлен"]);
    assert.ok((await shownRows(page).first().locator("td:nth-child(4)").textContent()) !== "", "an ERP building id");
    await chooseOutcome(page, "skipped", 0);
    assert.equal(await page.locator("#journal_rows_note").textContent(), "Записей с итогом «пропущен» нет");
    await chooseOutcome(page, "", houses);

    for (const width of [420, 1280, 2560]) {
      await t.test(`${width} px wide`, () => withDiagnostics(page, async () => {
        await page.setViewportSize({ width, height: 900 });
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "no page overflow");
        const tab = await page.locator("#tab_journal").boundingBox();
        assert.ok(tab.x >= 0 && tab.x + tab.width <= width, `the tab at ${tab.x}+${tab.width}`);
        const actions = await firstRun(page).locator(".run-actions").boundingBox();
        assert.ok(actions.x + actions.width <= width, "the run's buttons inside the window");
      }));
    }
    for (const theme of ["light", "dark"]) {
      await t.test(`axe, ${theme}`, () => withDiagnostics(page, async () => {
        await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
        assert.deepEqual(await axeViolations(page), []);
      }));
    }
  });
});

test("a push stopped by the operator is continued: each house reaches the ERP once", async () => {
  await env.run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await env.fakes.usersideLatency(0.3, "add_house");
    await openDialog(page);
    await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
    await page.check("#erp_confirm_wide");
    await page.click("#btn_start_sync");
    await waitFor(async () => (await env.fakes.usersideCalls("add_house")).length >= 20, "the first houses", 30000);
    await page.click("#btn_cancel_sync");
    await waitFor(async () => (await message(page)).startsWith("Остановлено ("), "the stop", 30000);
    const stopped = { added: Number(await page.locator("#m_added").textContent()),
      exists: Number(await page.locator("#m_exists").textContent()) };
    assert.ok(stopped.added > 0, JSON.stringify(stopped));
    await env.fakes.usersideLatency(0, "add_house");
    await page.click("#btn_close_erp_modal");

    await page.click("#tab_journal");
    await firstRun(page).getByRole("button", { name: /Продолжить/ }).waitFor();
    const run = await firstRun(page).textContent();
    assert.ok(run.includes("Состояние: остановлен") && run.includes("весь регион"), run);
    const id = Number(await firstRun(page).getAttribute("data-run-id"));
    await firstRun(page).getByRole("button", { name: /Продолжить/ }).click();

    // The dialog asks its second yes for the run's scope, whatever the import filter shows.
    assert.equal(await page.locator("#erp_modal_title").textContent(), "Продолжение загрузки в ERP");
    await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
    assert.match(await page.locator("#erp_confirm_text").textContent(), /^Да, записать весь регион/);
    assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
    await page.check("#erp_confirm_wide");
    const pushesBefore = calls(page, "/api/push_to_erp").length;
    await page.click("#btn_start_sync");
    const done = `Адреса обработаны, пропущено уже записанных: ${stopped.added + stopped.exists}`;
    await waitFor(async () => (await message(page)) === done, done, 60000);
    assert.equal(await info(page), done);
    const [first, ...later] = calls(page, "/api/push_to_erp").slice(pushesBefore).map((c) => JSON.parse(c.body));
    assert.equal(first.resume_run, id);
    assert.equal(first.offset, 0);
    assert.equal("run_id" in first, false);
    assert.ok(later.every((b) => b.run_id === id && !("resume_run" in b)), JSON.stringify(later));

    const sent = (await env.fakes.usersideCalls("add_house")).map((r) =>
      ["city_id", "area_id", "street_id", "number", "block", "building"].map((p) => r.param(p) ?? "").join("|"));
    const twice = sent.filter((key, i) => sent.indexOf(key) !== i);
    assert.deepEqual(twice, []);
    assert.equal((await env.fakes.usersideObjects("house")).length, sent.length);

    // The list under the dialog has followed the push's end.
    await waitFor(async () => (await firstRun(page).textContent()).includes("Состояние: завершён"), "the run done");
    assert.match(await firstRun(page).textContent(), new RegExp(`пропущено уже записанных ${stopped.added + stopped.exists}`));
    assert.equal(await firstRun(page).getByRole("button", { name: /Продолжить/ }).count(), 0);
  });
});

// Answers of POST /api/push_to_erp that the test hands out one at a time.
async function scriptedBatches(page) {
  const waiting = [];
  const bodies = [];
  await page.route("**/api/push_to_erp", (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    waiting.push(route);
  });
  return {
    bodies,
    async answer(json) {
      await waitFor(() => waiting.length > 0, "the next batch request");
      await waiting.shift().fulfill({ json });
    },
  };
}

test("scripted answers: pages name their run, rows cut at the limit, another ERP, an unreadable journal", async (t) => {
  await env.run({ vemora: { regions: [region("77")] } }, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await t.test("every page after the first carries the run of the first answer", () => withDiagnostics(page, async () => {
      const batches = await scriptedBatches(page);
      await openDialog(page);
      await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
      await page.check("#erp_confirm_wide");
      await page.click("#btn_start_sync");
      await batches.answer({ run_id: 41, finished: false, processed_count: 1000, skipped_done: 0, stats: { added: 1000 } });
      await batches.answer({ run_id: 41, finished: false, processed_count: 1000, skipped_done: 0, stats: { added: 1000 } });
      await batches.answer({ run_id: 41, finished: true, processed_count: 3, skipped_done: 0, stats: { added: 3 } });
      await waitFor(async () => (await message(page)) === "Адреса обработаны", "the end");
      assert.deepEqual(batches.bodies.map((b) => [b.offset, b.run_id, b.resume_run]),
        [[0, undefined, undefined], [1000, 41, undefined], [2000, 41, undefined]]);
      assert.equal(await page.locator("#m_skipped_done").isVisible(), false);
      await page.click("#btn_close_erp_modal");
      await page.unrouteAll();
    }));

    const stoppedRun = { id: 7, kind: "push", state: "interrupted", started_at: "2026-12-18T09:30:12+03:00", ended_at: null,
      erp_host: `127.0.0.1:${env.fakes.port}`, region_code: "77", region_file: "gar_77.sqlite",
      scope: { level: "region", city_object_id: "", city_name: "", street_object_id: "", street_name: "" },
      options: { with_coordinates: false, with_polygon: false, overwrite_coordinates: false },
      counts: { added: 1500, exists: 0, errors: 2, skipped: 0, skipped_done: 0 }, cause: "", resumable: true };
    await t.test("a continued run: resume_run first, then run_id; skipped rows add up", () => withDiagnostics(page, async () => {
      await page.route("**/api/journal/runs", (route) => route.fulfill({ json: { runs: [stoppedRun] } }));
      await page.click("#tab_journal");
      const batches = await scriptedBatches(page);
      await page.getByRole("button", { name: "Продолжить запуск №7" }).click();
      await page.check("#erp_confirm_wide");
      await page.click("#btn_start_sync");
      await batches.answer({ run_id: 7, finished: false, processed_count: 1000, skipped_done: 1000, stats: {} });
      await waitFor(async () => (await page.locator("#m_skipped_done").textContent()) ===
        "Из них пропущено уже записанных: 1000", "the skipped rows counted");
      await page.click("#btn_cancel_sync");
      await batches.answer({ run_id: 7, finished: true, cancelled: true, processed_count: 600, skipped_done: 500,
        stats: { added: 100 } });
      await waitFor(async () => (await page.locator("#btn_close_erp_modal").isEnabled()), "the stop");
      assert.equal(await message(page),
        "Остановлено (обработано 1600, добавлено 100, уже есть 0, ошибок 0, пропущено уже записанных: 1500)");
      assert.deepEqual(batches.bodies.map((b) => [b.offset, b.run_id, b.resume_run]), [[0, undefined, 7], [1000, 7, undefined]]);
      // The import filter's push is itself again at the next opening.
      await page.click("#btn_close_erp_modal");
      await page.click("#tab_import");
      await page.click("#btn_open_erp_modal");
      assert.equal(await page.locator("#erp_modal_title").textContent(), "Загрузка в ERP");
      assert.equal(await page.locator("#btn_start_sync").textContent(), "Загрузить");
      await page.click("#btn_close_erp_modal");
      await page.unrouteAll();
    }));

    await t.test("rows cut at the limit point to the CSV; a row's objects and points in words", () => withDiagnostics(page, async () => {
      const row = { time: "2026-12-18T09:30:13+03:00", house_object_guid: "g-1", house_object_id: "1",
        address: "Москва, Лесная 5", outcome: "added", erp_building_id: "123",
        created: [{ kind: "street", name: "ул. Лесная", id: "77" }],
        coordinates: { lat: 55.75, lon: 37.61, geocoder: "yandex", precision: "exact" },
        previous_coordinates: "55.7,37.6", error: "" };
      await page.route("**/api/journal/runs", (route) => route.fulfill({ json: { runs: [stoppedRun] } }));
      await page.route("**/api/journal/runs/7/rows?*", (route) =>
        route.fulfill({ json: { run: stoppedRun, total: 1502, rows: [row] } }));
      await page.click("#tab_journal");
      await page.getByRole("button", { name: "Записи запуска №7" }).click();
      await waitFor(async () => (await shownRows(page).count()) === 1, "the row");
      assert.equal(await page.locator("#journal_rows_note").textContent(),
        "Показаны первые 1 из 1502 записей; все они — в файле CSV (Скачать CSV)");
      const cells = await shownRows(page).locator("td").allTextContents();
      assert.deepEqual(cells.slice(1), ["Москва, Лесная 5", "добавлен", "123", "улица «ул. Лесная», id 77",
        "55.75, 37.61Яндекс, точно", "55.7,37.6", ""]);
      await page.click("#btn_close_journal_rows");
      await page.unrouteAll();
    }));

    await t.test("another ERP in the dialog is refused for a continued run", () => withDiagnostics(page, async () => {
      await page.route("**/api/journal/runs", (route) => route.fulfill({ json: { runs: [stoppedRun] } }));
      await page.click("#tab_journal");
      await page.getByRole("button", { name: "Продолжить запуск №7" }).click();
      await page.fill("#erp_url", "http://erp.elsewhere.example/api.php");
      await page.check("#erp_confirm_wide");
      const pushes = calls(page, "/api/push_to_erp").length;
      await page.click("#btn_start_sync");
      assert.match(await message(page), /^Ошибка: Запуск №7 писал в ERP 127\.0\.0\.1:\d+, а в окне указан другой адрес/);
      assert.equal(calls(page, "/api/push_to_erp").length, pushes);
      await page.click("#btn_close_erp_modal");
      await page.unrouteAll();
    }));

    await t.test("the journal unreadable", () => withDiagnostics(page, async () => {
      const cases = [
        [503, { error: "Журнал записей в ERP недоступен (disk I/O error)" }, "Журнал записей в ERP недоступен (disk I/O error)"],
        [404, null, "Журнал записей в ERP не читается: сервер ответил кодом 404"],
      ];
      for (const [status, json, shown] of cases) {
        await page.route("**/api/journal/runs", (route) => route.fulfill({ status, json }));
        await page.click("#btn_refresh_journal");
        await waitFor(async () => (await page.locator("#journal_runs li.error").textContent()) === shown, shown);
        assert.ok((await info(page)).startsWith("Ошибка чтения журнала записей в ERP: "), await info(page));
        await page.unrouteAll();
      }
    }));
  });
});
