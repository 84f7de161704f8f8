// The ERP push dialog in a real browser against vemora and the UserSide stand-in.
import assert from "node:assert/strict";
import { region, scenario, withDiagnostics, suite, idle, chooseLesnaya, calls, info, waitFor } from "./harness.mjs";

const env = suite();
const test = env.test;
const run = (opts, body) => scenario({ fakes: env.fakes, browser: env.browser, vemora: { regions: [region("77")] }, ...opts }, body);

async function chooseStreet(page, { house } = {}) {
  await idle(page);
  await chooseLesnaya(page);
  if (house) await page.selectOption("#house", { index: house });
}

async function openDialog(page) {
  await page.click("#btn_open_erp_modal");
  await page.fill("#erp_url", env.fakes.usersideUrl);
  await page.fill("#erp_key", "K");
}

async function counters(page) {
  const read = async (id) => Number(await page.locator(`#${id}`).textContent());
  return { processed: await read("m_processed"), added: await read("m_added"), exists: await read("m_exists"),
    errors: await read("m_errors") };
}

// Answers of a push request (by default POST /api/push_to_erp) that the test hands out one at a
// time.
async function scriptedBatches(page, apiPath = "/api/push_to_erp") {
  const waiting = [];
  const bodies = [];
  await page.route(`**${apiPath}`, (route) => {
    bodies.push(JSON.parse(route.request().postData()));
    waiting.push(route);
  });
  return {
    bodies,
    async answer(status, json) {
      await waitFor(() => waiting.length > 0, "the next batch request");
      await waiting.shift().fulfill({ status, json });
    },
  };
}

// Gives the second yes a push wider than one street needs.
async function confirmWide(page) {
  await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
  await page.check("#erp_confirm_wide");
}

// A batch run of the whole region whose answers the test hands out.
async function startScriptedRun(page) {
  await idle(page);
  await page.selectOption("#region", "77");
  const batches = await scriptedBatches(page);
  await openDialog(page);
  await confirmWide(page);
  await page.click("#btn_start_sync");
  return batches;
}

test("one house: the request, the counters and the result line with the house's корпус", async () => {
  await run({}, async ({ page }) => {
    await chooseStreet(page);
    // The first house with a корпус.
    await page.selectOption("#house", { index: await page.locator("#house option").evaluateAll((o) =>
      o.findIndex((x) => x.dataset.add1)) });
    const house = await page.locator("#house").evaluate((s) => ({ ...s.selectedOptions[0].dataset, value: s.value }));
    await openDialog(page);
    assert.equal(await page.locator("#erp_modal_hint").textContent(), "Будет загружен один выбранный дом из фильтра");
    assert.equal(await page.locator("#stats_panel").isVisible(), false);
    const [answer] = await Promise.all([page.waitForResponse("**/api/push_one_to_erp"), page.click("#btn_start_sync")]);
    const result = await answer.json();
    const [sent] = calls(page, "/api/push_one_to_erp");
    assert.deepEqual(JSON.parse(sent.body), { erp_url: env.fakes.usersideUrl, erp_key: "K", region_code: "77",
      city_object_id: await page.inputValue("#city"), street_object_id: await page.inputValue("#street"),
      house_object_guid: house.value, housenum: house.housenum, house_add_num_1: house.add1, house_add_num_2: house.add2,
      with_coordinates: false, with_polygon: false, overwrite_coordinates: false, ignore_saved_coordinates: false });
    assert.equal(result.result_status, "Added");
    // The server names the number only; the line names the house as the filter does.
    assert.ok(result.address.endsWith(" " + house.housenum), result.address);
    const line = `Добавлен — ${result.address} корп. ${house.add1}`;
    await waitFor(async () => (await page.locator("#m_message").textContent()) === line, "the result line");
    assert.equal(await info(page), line);
    assert.deepEqual(await counters(page), { processed: 1, added: 1, exists: 0, errors: 0 });
    assert.equal(await page.locator("#btn_start_sync").isEnabled(), true);
    assert.equal((await env.fakes.usersideObjects("house", { number: house.housenum })).length, 1);
  });
});

test("a row's status in the operator's words, in the dialog and the journal alike", async () => {
  await run({}, async ({ page }) => {
    const cases = [
      ["Added", "Добавлен"],
      ["Exists", "Уже есть в ERP"],
      ["Error: City fail (ERP недоступен: connection refused)",
        "Ошибка: населённый пункт не найден и не создан (ERP недоступен: соединение отклонено)"],
      ["Error: Street creation failed (ERP отказывает в записи: «нет прав»)",
        "Ошибка: улица не создана (ERP отказывает в записи: «нет прав»)"],
      ["Error: House number is empty", "Ошибка: нет номера дома"],
      ["Error: something new", "Ошибка: something new"],
    ];
    for (const [status, want] of cases) assert.equal(await page.evaluate((s) => rowStatusText(s), status), want, status);
  });
});

test("a street pushed in batches against the stand-in", async () => {
  await run({}, async ({ page }) => {
    await chooseStreet(page);
    const houses = (await page.locator("#house option").count()) - 1;
    await openDialog(page);
    assert.equal(await page.locator("#erp_modal_hint").textContent(), "Загрузка пакетами по 1000 записей");
    await page.click("#btn_start_sync");
    await waitFor(async () => (await page.locator("#m_message").textContent()) === "Адреса обработаны", "the push to end", 60000);
    assert.deepEqual(await counters(page), { processed: houses, added: houses, exists: 0, errors: 0 });
    const [first] = calls(page, "/api/push_to_erp");
    assert.deepEqual(JSON.parse(first.body), { erp_url: env.fakes.usersideUrl, erp_key: "K", region_code: "77",
      city_object_id: await page.inputValue("#city"), street_object_id: await page.inputValue("#street"),
      with_coordinates: false, with_polygon: false, overwrite_coordinates: false, ignore_saved_coordinates: false,
      offset: 0 });
    assert.equal((await env.fakes.usersideObjects("house")).length, houses);
    assert.equal(await page.locator("#m_progress").isVisible(), false);
  });
});

test("batches: running counters over three pages, then the end", async () => {
  await run({}, async ({ page }) => {
    const batches = await startScriptedRun(page);
    await waitFor(() => page.locator("#m_progress").isVisible(), "the progress bar");
    assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
    // Закрыть waits for the push and says why; Escape is refused too.
    assert.equal(await page.locator("#btn_close_erp_modal").isDisabled(), true);
    assert.equal(await page.locator("#erp_close_reason").textContent(),
      "Идёт загрузка — окно можно закрыть после её окончания или остановки");
    assert.equal(await page.locator("#erp_close_reason").isVisible(), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#erp_modal").isVisible(), true);

    await batches.answer(200, { finished: false, processed_count: 1000, stats: { added: 990, exists: 8, errors: 2 } });
    await waitFor(async () => (await counters(page)).processed === 1000, "the first batch counted");
    assert.deepEqual(await counters(page), { processed: 1000, added: 990, exists: 8, errors: 2 });
    assert.equal(await page.locator("#m_message").textContent(), "Идет обработка…");
    await batches.answer(200, { finished: false, processed_count: 1000, stats: { added: 1000, exists: 0, errors: 0 } });
    await waitFor(async () => (await counters(page)).processed === 2000, "the second batch counted");
    await batches.answer(200, { finished: true, processed_count: 5, stats: { added: 1, exists: 4 } });
    await waitFor(async () => (await page.locator("#m_message").textContent()) === "Адреса обработаны", "the end");
    assert.deepEqual(await counters(page), { processed: 2005, added: 1991, exists: 12, errors: 2 });
    assert.deepEqual(batches.bodies.map((b) => b.offset), [0, 1000, 2000]);
    assert.equal(batches.bodies[0].street_object_id, "");
    assert.equal(await page.locator("#m_progress").isVisible(), false);
    // Another push of the whole region needs its own yes.
    assert.equal(await page.locator("#erp_confirm_wide").isChecked(), false);
    assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
    assert.equal(await page.locator("#erp_close_reason").isVisible(), false);
    await page.click("#btn_close_erp_modal");
    assert.equal(await page.locator("#erp_modal").isVisible(), false);
  });
});

test("how a batch run ends", async (t) => {
  const cases = [
    { name: "the third batch fails", answers: [[200, { processed_count: 1000, stats: { added: 1000 } }],
      [200, { processed_count: 1000, stats: { added: 999, errors: 1 } }], [500, { error: "Database error: disk I/O" }]],
      message: "Ошибка: сбой базы данных: disk I/O", counts: { processed: 2000, added: 1999, exists: 0, errors: 1 } },
    { name: "a failure without a text", answers: [[502, null]], message: "Ошибка: HTTP 502",
      counts: { processed: 0, added: 0, exists: 0, errors: 0 } },
    { name: "nothing processed", answers: [[200, { finished: false, processed_count: 0, stats: { added: 0 } }]],
      message: "Адреса обработаны", counts: { processed: 0, added: 0, exists: 0, errors: 0 } },
    { name: "cancelled by the server", answers: [[200, { processed_count: 1000, stats: { added: 1000 } }],
      [200, { finished: true, cancelled: true, processed_count: 3, stats: { added: 2, errors: 1 } }]],
      message: "Остановлено (обработано 1003, добавлено 1002, уже есть 0, ошибок 1)",
      counts: { processed: 1003, added: 1002, exists: 0, errors: 1 } },
    { name: "the ERP refused the key", answers: [[200, { finished: true, erp_error: "ERP отклонил ключ API",
      processed_count: 2, stats: { errors: 2 } }]],
      message: "Остановлено: ERP отклонил ключ API (обработано 2, добавлено 0, уже есть 0, ошибок 2)",
      counts: { processed: 2, added: 0, exists: 0, errors: 2 } },
  ];
  await run({}, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await openDialog(page);
    for (const c of cases) {
      await t.test(c.name, () => withDiagnostics(page, async () => {
        await page.unrouteAll();
        const batches = await scriptedBatches(page);
        await confirmWide(page);
        await page.click("#btn_start_sync");
        for (const [status, json] of c.answers) await batches.answer(status, json);
        await waitFor(async () => (await page.locator("#m_message").textContent()) === c.message, c.message);
        assert.equal(await info(page), c.message);
        assert.deepEqual(await counters(page), c.counts);
        // The next push of the whole region needs its own yes.
        assert.equal(await page.locator("#erp_confirm_wide").isChecked(), false);
        assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
        assert.equal(await page.locator("#m_progress").isVisible(), false);
        assert.equal(batches.bodies.length, c.answers.length);
      }));
    }
  });
});

test("stop during a batch push: the key reaches the server, the batch in flight is counted, no further one is asked for", async () => {
  await run({}, async ({ page }) => {
    assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
    const batches = await startScriptedRun(page);
    await waitFor(() => batches.bodies.length === 1, "the first batch request");
    assert.equal(await page.locator("#btn_cancel_sync").isEnabled(), true);
    await page.click("#btn_cancel_sync");
    assert.equal(await page.locator("#m_message").textContent(), "Останавливаем загрузку…");
    await waitFor(() => page.apiResults.some((r) => r.path === "/api/cancel_erp"), "the cancel answer");
    const [cancel] = calls(page, "/api/cancel_erp");
    assert.equal(cancel.method, "GET");
    assert.equal([...cancel.params].length, 0);
    assert.equal(cancel.headers["x-api-key"], "K");
    assert.equal(calls(page, "/api/push_to_erp")[0].headers["x-api-key"], "K");
    assert.deepEqual(page.apiResults.filter((r) => r.path === "/api/cancel_erp").map((r) => r.status), [200]);
    assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
    await batches.answer(200, { finished: true, cancelled: true, processed_count: 37, stats: { added: 37 } });
    await waitFor(async () => (await page.locator("#btn_cancel_sync").isDisabled()) &&
      (await page.locator("#btn_close_erp_modal").isEnabled()), "the run to end");
    assert.deepEqual(await counters(page), { processed: 37, added: 37, exists: 0, errors: 0 });
    assert.equal(batches.bodies.length, 1);
    assert.equal(await page.locator("#m_message").textContent(), "Остановлено (обработано 37, добавлено 37, уже есть 0, ошибок 0)");
    assert.equal(await page.locator("#erp_confirm_wide").isChecked(), false);
    assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
  });
});

test("the dialog names exactly what a push lacks, and the message goes once it no longer holds", async () => {
  await run({}, async ({ page }) => {
    await idle(page);
    // The only region is chosen for the operator: no region is chosen here.
    await page.selectOption("#region", "");
    await page.click("#btn_open_erp_modal");
    const steps = [
      [null, "Ошибка: Укажите адрес API ERP и ключ API ERP, выберите регион"],
      [() => page.fill("#erp_url", env.fakes.usersideUrl), "Ошибка: Укажите ключ API ERP, выберите регион"],
      [() => page.fill("#erp_key", "K"), "Ошибка: Выберите регион"],
      [() => page.fill("#erp_url", " "), "Ошибка: Укажите адрес API ERP, выберите регион"],
    ];
    await page.click("#btn_start_sync");
    for (const [act, shown] of steps) {
      if (act) await act();
      assert.equal(await page.locator("#m_message").textContent(), shown);
      assert.equal(await info(page), shown);
    }
    assert.equal(calls(page, "/api/push_to_erp").length + calls(page, "/api/push_one_to_erp").length, 0);
    // Keyboard: Tab stays inside the dialog, Escape closes it and gives the focus back.
    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.focus("#btn_start_sync");
    await page.keyboard.press("Tab");
    assert.equal(await focused(), "btn_close_erp_modal");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focused(), "btn_start_sync");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#erp_modal").isVisible(), false);
    assert.equal(await focused(), "btn_open_erp_modal");
    // Nothing typed into the dialog is kept: the address and key are missing again.
    assert.equal(await info(page), "Ошибка: Укажите адрес API ERP и ключ API ERP, выберите регион");
    await page.selectOption("#region", "77");
    assert.equal(await info(page), "Ошибка: Укажите адрес API ERP и ключ API ERP");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.locator("#m_message").textContent(), "Ожидание запуска…");
    await page.fill("#erp_url", env.fakes.usersideUrl);
    await page.fill("#erp_key", "K");
    assert.equal(await info(page), "");
  });
});

test("the dialog opens fresh: the saved ERP, no option ticked, no yes given", async () => {
  const saved = "http://127.0.0.1:1/saved/api.php";
  const dotenv = (d) => `REGIONS_DIR=${d}\nERP_URL=${saved}\nERP_KEY=S\n`;
  await run({ vemora: { regions: [region("77")], dotenv } }, async ({ page }) => {
    await idle(page);
    await page.selectOption("#region", "77");
    await page.click("#btn_open_erp_modal");
    assert.deepEqual([await page.inputValue("#erp_url"), await page.inputValue("#erp_key")], [saved, "S"]);
    await page.fill("#erp_url", env.fakes.usersideUrl);
    await page.fill("#erp_key", "typed");
    await confirmWide(page);
    await page.click("#btn_close_erp_modal");
    await page.click("#btn_open_erp_modal");
    assert.deepEqual([await page.inputValue("#erp_url"), await page.inputValue("#erp_key")], [saved, "S"]);
    assert.equal(await page.locator("#erp_target").textContent(), "Запись в ERP: 127.0.0.1:1");
    await page.locator("#erp_confirm_wrap").waitFor({ state: "visible" });
    assert.equal(await page.locator("#erp_confirm_wide").isChecked(), false);
    assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
    await page.click("#btn_close_erp_modal");

    await chooseStreet(page);
    await page.click("#btn_open_erp_modal");
    await page.check("#with_coordinates");
    await page.check("#with_polygon");
    await page.check("#erp_overwrite_coords");
    await page.keyboard.press("Escape");
    await page.click("#btn_open_erp_modal");
    for (const id of ["with_coordinates", "with_polygon", "erp_overwrite_coords"]) {
      assert.equal(await page.locator(`#${id}`).isChecked(), false, id);
    }
    assert.equal(await page.locator("#with_polygon").isDisabled(), true);
    assert.equal(await page.locator("#erp_scope_coords").textContent(), "Координаты: не записываются");
    assert.equal(calls(page, "/api/push_to_erp").length + calls(page, "/api/push_one_to_erp").length, 0);
  });
});

async function message(page) {
  return page.locator("#m_message").textContent();
}

// What the dialog shows of the overwrite option and the coordinates line of its scope.
async function coordinateOptions(page) {
  const box = page.locator("#erp_overwrite_coords");
  return { shown: await box.isVisible(), ticked: await box.isChecked(), enabled: await box.isEnabled(),
    scope: await page.locator("#erp_scope_coords").textContent() };
}

const KEPT = "Координаты: записываются, уже заданные в ERP сохраняются";
const OVERWRITTEN = "Координаты: записываются, уже заданные в ERP перезаписываются";
const NOT_WRITTEN = "Координаты: не записываются";

test("the overwrite option: only with coordinates, off at every opening, and the scope says what becomes of the ERP's points", async () => {
  await run({}, async ({ page }) => {
    await chooseStreet(page);
    await openDialog(page);
    await page.locator("#erp_scope .count", { hasText: /\d/ }).waitFor();
    assert.deepEqual(await coordinateOptions(page), { shown: false, ticked: false, enabled: true, scope: NOT_WRITTEN });
    assert.equal(await page.locator("#erp_scope_box").isVisible(), true);
    const steps = [
      ["check", "#with_coordinates", { shown: true, ticked: false, enabled: true, scope: KEPT }],
      ["check", "#erp_overwrite_coords", { shown: true, ticked: true, enabled: true, scope: OVERWRITTEN }],
      ["uncheck", "#erp_overwrite_coords", { shown: true, ticked: false, enabled: true, scope: KEPT }],
      ["check", "#erp_overwrite_coords", { shown: true, ticked: true, enabled: true, scope: OVERWRITTEN }],
      // Coordinates given up take the overwrite with them: asked for again, it starts off.
      ["uncheck", "#with_coordinates", { shown: false, ticked: false, enabled: true, scope: NOT_WRITTEN }],
      ["check", "#with_coordinates", { shown: true, ticked: false, enabled: true, scope: KEPT }],
      ["check", "#erp_overwrite_coords", { shown: true, ticked: true, enabled: true, scope: OVERWRITTEN }],
    ];
    for (const [action, selector, expected] of steps) {
      await page[action](selector);
      assert.deepEqual(await coordinateOptions(page), expected, `${action} ${selector}`);
    }
    // A new opening asks again, coordinates too.
    await page.click("#btn_close_erp_modal");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.locator("#with_coordinates").isChecked(), false);
    assert.deepEqual(await coordinateOptions(page), { shown: false, ticked: false, enabled: true, scope: NOT_WRITTEN });
    assert.equal(calls(page, "/api/push_to_erp").length + calls(page, "/api/push_one_to_erp").length, 0);
  });
});

test("overwrite_coordinates in both push bodies, the options locked during a push and off after it", async (t) => {
  const cases = [
    { name: "batches, overwrite asked for", coordinates: true, overwrite: true, sent: true, ignoreSaved: true },
    { name: "batches with coordinates that keep the ERP's points", coordinates: true, overwrite: false, sent: false },
    { name: "batches without coordinates", coordinates: false, overwrite: false, sent: false },
    { name: "batches stopped", coordinates: true, overwrite: true, sent: true, stop: true },
    { name: "one house, overwrite asked for", house: true, coordinates: true, overwrite: true, sent: true,
      ignoreSaved: true },
    { name: "one house without coordinates", house: true, coordinates: false, overwrite: false, sent: false },
  ];
  await run({}, async ({ page }) => {
    await chooseStreet(page);
    for (const c of cases) {
      await t.test(c.name, () => withDiagnostics(page, async () => {
        await page.unrouteAll();
        await page.selectOption("#house", c.house ? { index: 1 } : "");
        const apiPath = c.house ? "/api/push_one_to_erp" : "/api/push_to_erp";
        const pushes = await scriptedBatches(page, apiPath);
        await openDialog(page);
        await page.setChecked("#with_coordinates", c.coordinates);
        if (c.overwrite) await page.check("#erp_overwrite_coords");
        if (c.ignoreSaved) await page.check("#erp_ignore_saved");
        // Yandex geocodes here: no OpenStreetMap credit.
        assert.equal(await page.locator("#erp_attribution").isVisible(), false);
        await page.click("#btn_start_sync");
        await waitFor(() => pushes.bodies.length === 1, "the push request");
        assert.equal(pushes.bodies[0].with_coordinates, c.coordinates);
        assert.equal(pushes.bodies[0].overwrite_coordinates, c.sent);
        assert.equal(pushes.bodies[0].ignore_saved_coordinates, !!c.ignoreSaved);
        assert.equal(await page.locator("#erp_overwrite_coords").isDisabled(), true);
        if (c.stop) {
          await page.click("#btn_cancel_sync");
          await pushes.answer(200, { finished: true, cancelled: true, processed_count: 3, stats: { added: 3 } });
        } else if (c.house) {
          await pushes.answer(200, { status: "ok", result_status: "Added", address: "г Москва, ул Лесная, 1", stats: { added: 1 } });
        } else {
          await pushes.answer(200, { finished: true, processed_count: 5, stats: { added: 5 } });
        }
        await waitFor(() => page.locator("#btn_close_erp_modal").isEnabled(), "the push to end");
        assert.deepEqual(await coordinateOptions(page), { shown: false, ticked: false, enabled: true, scope: NOT_WRITTEN });
        assert.equal(await page.locator("#with_coordinates").isChecked(), false);
        await page.click("#btn_close_erp_modal");
      }));
    }
  });
});

test("notes of the rows: after the single house's result, and the last few of the batches under the counters", async () => {
  await run({}, async ({ page }) => {
    await chooseStreet(page, { house: 1 });
    await page.route("**/api/push_one_to_erp", (route) => route.fulfill({ json: { status: "ok", result_status: "Exists",
      address: "г Москва, ул Лесная, 1", note: "координаты не записаны: в ERP уже заданы", stats: { exists: 1 } } }));
    await openDialog(page);
    await page.click("#btn_start_sync");
    await waitFor(async () => (await message(page)) ===
      "Уже есть в ERP — г Москва, ул Лесная, 1 (координаты не записаны: в ERP уже заданы)", "the result line with its note");
    assert.equal(await page.locator("#m_notes").isVisible(), false);
    await page.click("#btn_close_erp_modal");

    await page.unrouteAll();
    await page.selectOption("#house", "");
    const batches = await scriptedBatches(page);
    await openDialog(page);
    await page.click("#btn_start_sync");
    const notes = (from, n) => Array.from({ length: n }, (_, i) => `д ${from + i}: координаты не записаны: в ERP 2 дома с этим номером`);
    await batches.answer(200, { finished: false, processed_count: 1000, stats: { exists: 1000, notes: notes(1, 3) } });
    await waitFor(() => page.locator("#m_notes").isVisible(), "the first batch's notes");
    assert.deepEqual(await page.locator("#m_notes li").allTextContents(), notes(1, 3));
    // Only texts are shown, and only the last five.
    await batches.answer(200, { finished: true, processed_count: 4, stats: { exists: 4, notes: [...notes(4, 3), 7, ""] } });
    await waitFor(async () => (await message(page)) === "Адреса обработаны", "the end");
    assert.deepEqual(await page.locator("#m_notes li").allTextContents(), [...notes(2, 2), ...notes(4, 3)]);
    await page.click("#btn_close_erp_modal");
    await page.click("#btn_open_erp_modal");
    assert.equal(await page.locator("#m_notes").isVisible(), false);
  });
});

// A whole-region push of key K started through the API, outside any page, against a slow ERP.
async function pushFromElsewhere(vemora) {
  await env.fakes.usersideLatency(0.5, "add_house");
  const answer = fetch(`${vemora.url}/api/push_to_erp`, { method: "POST",
    headers: { "Content-Type": "application/json", "X-API-Key": "K" },
    body: JSON.stringify({ erp_url: env.fakes.usersideUrl, erp_key: "K", region_code: "77", city_object_id: "",
      street_object_id: "", with_coordinates: false, with_polygon: false, offset: 0 }) }).then((r) => r.json());
  await waitFor(async () => (await env.fakes.usersideCalls("add_house")).length > 0, "the first houses", 30000);
  return answer;
}

test("a push still running when the page is opened is followed to its end, and Stop stops it", async (t) => {
  const houses = 200;
  const cases = [
    { name: "nothing is running", earlier: false, end: "Ожидание запуска…" },
    { name: "it runs to its end", earlier: true, end: "Загрузка, начатая ранее, завершена" },
    { name: "Stop", earlier: true, stop: true, end: "Загрузка, начатая ранее, остановлена" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await env.fakes.reset();
      let earlier = null;
      const dotenv = (d) => `REGIONS_DIR=${d}\nERP_URL=${env.fakes.usersideUrl}\nERP_KEY=K\n`;
      await run({ vemora: { regions: [region("77", { houses })], dotenv },
        before: async (vemora) => { if (c.earlier) earlier = pushFromElsewhere(vemora); } }, async ({ page }) => {
        await idle(page);
        await page.click("#btn_open_erp_modal");
        await waitFor(() => page.apiResults.some((r) => r.path === "/api/push_progress"), "the question for an earlier push");
        const [asked] = calls(page, "/api/push_progress");
        assert.equal(asked.headers["x-api-key"], "K");
        if (!c.earlier) {
          assert.equal(await message(page), c.end);
          assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
          assert.equal(calls(page, "/api/push_progress").length, 1);
          return;
        }
        await waitFor(async () => /^Идёт загрузка, начатая ранее: обработано \d+…$/.test(await message(page)), "the earlier push shown");
        assert.equal(await page.locator("#btn_cancel_sync").isEnabled(), true);
        assert.equal(await page.locator("#btn_start_sync").isDisabled(), true);
        assert.equal(await page.locator("#btn_close_erp_modal").isDisabled(), true);
        assert.equal(await page.locator("#erp_key").getAttribute("readonly"), "");
        // The count moves while the page reads the progress.
        const first = Number(/\d+/.exec(await message(page))[0]);
        await waitFor(async () => Number(/\d+/.exec(await message(page))?.[0] ?? first) > first, "the count to move", 30000);
        if (c.stop) {
          await page.click("#btn_cancel_sync");
          await waitFor(() => calls(page, "/api/cancel_erp").length === 1, "the cancel request");
          assert.equal(calls(page, "/api/cancel_erp")[0].headers["x-api-key"], "K");
        }
        await waitFor(async () => (await message(page)) === c.end, c.end, 60000);
        const result = await earlier;
        assert.equal(result.cancelled === true, !!c.stop);
        assert.ok(c.stop ? result.processed_count < houses : result.processed_count === houses, JSON.stringify(result));
        assert.equal(await page.locator("#btn_cancel_sync").isDisabled(), true);
        assert.equal(await page.locator("#btn_close_erp_modal").isEnabled(), true);
        assert.equal(await page.locator("#m_progress").isVisible(), false);
        assert.equal(calls(page, "/api/push_to_erp").length, 0);
      });
    });
  }
});
