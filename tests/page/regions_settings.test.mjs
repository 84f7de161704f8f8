// The Regions and Settings tabs in a real browser against vemora and the fake services.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { BINARY, Fakes, region, scenario, suite, openPage, withDiagnostics, idle, calls, info, tempDir, waitFor, DIST_KEY } from "./harness.mjs";

const env = suite();
const test = env.test;
const run = (opts, body) => scenario({ fakes: env.fakes, browser: env.browser, ...opts }, body);
const sha = (data) => crypto.createHash("sha256").update(data).digest("hex");

async function regionRows(page) {
  return page.locator("#dist_regions li").evaluateAll((items) => items.map((li) => {
    const [startup, download] = li.querySelectorAll("button");
    return {
      title: li.querySelector(".region-title")?.textContent ?? li.textContent,
      detail: li.querySelector(".region-detail")?.textContent,
      startup: startup && { text: startup.textContent, disabled: startup.disabled, title: startup.title },
      download: download && { text: download.textContent, disabled: download.disabled },
    };
  }));
}

async function openRegions(page) {
  await idle(page);
  await page.click("#tab_regions");
  await idle(page);
}

test("the region list draws each state with its buttons", async () => {
  const r63 = fs.readFileSync(region("63"));
  await env.fakes.distCatalogue(DIST_KEY, [
    Fakes.regionEntry("77", "Москва", { sizeBytes: 1536, sha256: "0".repeat(64) }),
    Fakes.regionEntry("63", "Самарская обл", { data: r63, sha256: sha(r63) }),
    Fakes.regionEntry("50", " Московская обл ", { sizeBytes: 5 * 1024 ** 2, sha256: "1".repeat(64), encrypted: true }),
  ]);
  await run({ vemora: { regions: [region("77"), region("63")], dotenv: (d) => `REGIONS_DIR=${d}\nACTIVE_REGION=77\n` } },
    async ({ page }) => {
      assert.equal(await page.locator("#dist_regions").textContent(), "Список ещё не загружен");
      await openRegions(page);
      assert.deepEqual(await regionRows(page), [
        { title: "77 — Москва", detail: "1.5 KB • .sqlite • Активен • есть обновление",
          startup: { text: "Назначен по умолчанию", disabled: true, title: "Уже выбран для запуска сервера" },
          download: { text: "Обновить", disabled: false } },
        { title: "63 — Самарская обл", detail: `${(r63.length / 1024).toFixed(1)} KB • .sqlite • Загружен`,
          startup: { text: "По умолчанию", disabled: false, title: "Открывать эту базу при старте сервера" },
          download: { text: "Загружен", disabled: true } },
        { title: "50 — Московская обл", detail: "5.0 MB • .enc • Не загружен",
          startup: { text: "По умолчанию", disabled: true, title: "Сначала скачайте регион" },
          download: { text: "Загрузить", disabled: false } },
      ]);
      // Later visits only redraw.
      await page.click("#tab_import");
      await page.click("#tab_regions");
      assert.equal(calls(page, "/api/distribution/regions").length, 2); // start-up region list + first visit
    });
});

test("with no start-up region chosen no entry is the default; an empty catalogue says so", async () => {
  const r63 = fs.readFileSync(region("63"));
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("63", "Самарская обл", { data: r63, sha256: sha(r63) })]);
  await run({ vemora: { regions: [region("63")] } }, async ({ page }) => {
    await openRegions(page);
    const [row] = await regionRows(page);
    assert.equal(row.startup.text, "По умолчанию");
    await env.fakes.distCatalogue(DIST_KEY, []);
    await page.click("#btn_refresh_regions_dist");
    await idle(page);
    assert.equal(await page.locator("#dist_regions").textContent(), "Нет доступных регионов для вашего ключа");
  });
});

test("a failed download leaves the list and the button usable; a second try downloads", async () => {
  const data = fs.readFileSync(region("50"));
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("50", "Московская обл", { data, sha256: sha(data) })]);
  await env.fakes.distFile("50", data);
  await env.fakes.fault("distribution", "status", { path: "/dist/api/distribution/files/", status: 500, body: "disk full" });
  await run({ vemora: { regions: [region("77")] } }, async ({ page, vemora }) => {
    await openRegions(page);
    const before = await regionRows(page);
    const button = page.locator("#dist_regions li", { hasText: "50 — " }).locator("button", { hasText: "Загрузить" });
    await button.click();
    await idle(page);
    assert.equal(await info(page), "Ошибка: distribution file http 500: disk full");
    assert.deepEqual(await regionRows(page), before);
    assert.equal(await button.isEnabled(), true);

    await button.click();
    const stored = path.join(vemora.regionsDir, "gar_50.sqlite");
    await waitFor(async () => (await info(page)) === `Регион 50 загружен: ${stored}`, "the download to finish");
    await idle(page);
    const [row] = await regionRows(page);
    assert.match(row.detail, /• Загружен$/);
    assert.ok(fs.existsSync(stored));
    // The downloaded region joins the Import tab's list.
    const codes = await page.locator("#region option").evaluateAll((o) => o.map((x) => x.value));
    assert.deepEqual(codes, ["", "50", "77"]);
  });
});

test("a download shows bytes received of the total and a stall as such, and Отмена ends it leaving no file and the open region", async () => {
  const data = fs.readFileSync(region("50"));
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("50", "Московская обл", { data, sha256: sha(data) })]);
  await env.fakes.distFile("50", data);
  await env.fakes.fault("distribution", "stall", { path: "/dist/api/distribution/files/", keep_bytes: 40000, stall_s: 60 });
  await run({ vemora: { regions: [region("77")] } }, async ({ page, vemora }) => {
    await openRegions(page);
    await page.locator("#dist_regions li", { hasText: "50 — " }).locator("button", { hasText: "Загрузить" }).click();
    const progress = page.locator("#loading_progress");
    // The transfer stalls after 40000 bytes: the line stops promising a time left.
    await waitFor(async () => /^Получено 39\.1 KB из \d+\.\d (KB|MB) · нет данных [3-9] с$/.test(await progress.textContent()),
      "the download's progress during the stall");
    await page.click("#btn_loading_cancel");
    await idle(page);
    assert.equal(await info(page), "Скачивание региона 50 отменено");
    await waitFor(() => !fs.readdirSync(vemora.regionsDir).some((f) => f.startsWith("gar_50")), "no file of region 50");
    await waitFor(async () => (await (await fetch(`${vemora.url}/api/distribution/download_progress`)).json()).downloads.length === 0,
      "the server's transfer to end");
    const regions = await (await fetch(`${vemora.url}/api/get_region`)).json();
    assert.deepEqual(regions.map((r) => r.regioncode), ["77"]);
  });
});

test("saving settings sends exactly the form's keys for each provider, then checks the saved ERP", async (t) => {
  // With OpenStreetMap the Yandex key is still sent while the saved fallback to Yandex is on.
  const cases = [
    { provider: "osm", fallback: "false", yandexKey: "new-key", accept: false, sent: { geocoder_provider: "osm" },
      keptKey: "old-key", erpDemands: "k1", check: "ERP отвечает, ключ принят" },
    { provider: "osm", fallback: "true", yandexKey: " fb-key ", accept: false,
      sent: { geocoder_provider: "osm", yandex_geocoder_api_key: "fb-key" }, keptKey: "fb-key", erpDemands: "another",
      check: "ERP отклонил ключ API" },
    { provider: "yandex", fallback: "false", yandexKey: "", accept: true,
      sent: { geocoder_provider: "yandex", yandex_geocoder_api_key: "" }, keptKey: "", erpDemands: "k1",
      check: "ERP отвечает, ключ принят" },
    { provider: "yandex", fallback: "false", yandexKey: " y-key ", accept: false,
      sent: { geocoder_provider: "yandex", yandex_geocoder_api_key: "y-key" }, keptKey: "y-key", erpDemands: "k1",
      check: "ERP отвечает, ключ принят" },
  ];
  for (const c of cases) {
    await t.test(`${c.provider} (fallback ${c.fallback}) with Yandex key ${JSON.stringify(c.yandexKey)}, street points ${c.accept}`, async () => {
      await env.fakes.usersideConfigure({ key: c.erpDemands });
      const dotenv = (d) => `REGIONS_DIR=${d}\nYANDEX_GEOCODER_API_KEY=old-key\nGEOCODER_FALLBACK_TO_YANDEX=${c.fallback}\n`;
      await run({ vemora: { regions: [region("77")], dotenv } },
        async ({ page, vemora }) => {
          await idle(page);
          await page.click("#tab_settings");
          await page.fill("#settings_env_erp_url", ` ${env.fakes.usersideUrl} `);
          await page.fill("#settings_env_erp_key", " k1 ");
          await page.selectOption("#settings_env_geocoder_provider", c.provider);
          const shown = c.provider === "yandex" || c.fallback === "true";
          assert.equal(await page.locator("#settings_yandex_key_group").isVisible(), shown);
          if (shown) await page.fill("#settings_env_yandex_key", c.yandexKey);
          await page.setChecked("#settings_env_accept_street_level", c.accept);
          await page.click("#btn_save_settings");
          await waitFor(async () => (await info(page)) === "Параметры сохранены, сервер перезапущен", "the save to finish", 30000);
          const [post] = calls(page, "/api/settings").filter((x) => x.method === "POST");
          const accept = String(c.accept);
          assert.deepEqual(JSON.parse(post.body), { env: { erp_url: env.fakes.usersideUrl, erp_key: "k1",
            regions_dir: vemora.regionsDir, ...c.sent, geocoder_accept_street_level: accept } });
          assert.match(vemora.dotenv(), new RegExp(`^YANDEX_GEOCODER_API_KEY=${c.keptKey}$`, "m"));
          assert.match(vemora.dotenv(), new RegExp(`^GEOCODER_ACCEPT_STREET_LEVEL=${accept}$`, "m"));
          assert.equal(await page.inputValue("#settings_env_geocoder_provider"), c.provider);
          assert.equal(await page.isChecked("#settings_env_accept_street_level"), c.accept);  // as reloaded
          // The saved ERP is asked once, after the restart, and the tab says what it answered.
          await waitFor(async () => (await page.textContent("#settings_erp_check")) === c.check, "the ERP check");
          assert.equal(calls(page, "/api/settings/check_erp").length, 1);
        });
    });
  }
});

test("a regions directory that does not exist is created only when the operator agrees", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ page, vemora }) => {
    const wanted = path.join(vemora.workdir, "новые регионы");
    const before = vemora.dotenv();
    const questions = [];
    await idle(page);
    await page.click("#tab_settings");
    await page.fill("#settings_env_regions_dir", wanted);

    page.once("dialog", (d) => { questions.push(d.message()); d.dismiss(); });
    await page.click("#btn_save_settings");
    await waitFor(async () => (await info(page)) === `Параметры не сохранены: каталог регионов «${wanted}» не создан`,
      "the refusal");
    assert.equal(fs.existsSync(wanted), false);
    assert.equal(vemora.dotenv(), before);

    page.once("dialog", (d) => { questions.push(d.message()); d.accept(); });
    await page.click("#btn_save_settings");
    await waitFor(async () => (await info(page)) === "Параметры сохранены, сервер перезапущен", "the save", 30000);
    assert.deepEqual(questions, Array(2).fill(`Каталог регионов «${wanted}» не существует. Создать его?`));
    assert.equal(fs.statSync(wanted).isDirectory(), true);
    assert.match(vemora.dotenv(), new RegExp(`^REGIONS_DIR=${wanted}$`, "m"));
    assert.equal(await page.inputValue("#settings_env_regions_dir"), wanted);
    // No ERP is configured: the check says so without calling out.
    await waitFor(async () => (await page.textContent("#settings_erp_check")) === "ERP не проверен: не задан адрес API ERP",
      "the ERP check");
  });
});

test("a restart that takes about 3 s ends the wait at the first OK answer", async () => {
  // vemora starts its replacement with its own command line: a wrapper that delays the second start.
  const dir = tempDir();
  const wrapper = path.join(dir, "vemora-slow-restart");
  fs.writeFileSync(wrapper, `#!/bin/bash
if [ -e "${dir}/started" ]; then sleep 3; fi
touch "${dir}/started"
echo $$ >> "${dir}/pids"
exec -a "$0" "${BINARY}" "$@"
`, { mode: 0o755 });
  await run({ vemora: { regions: [region("77")], program: wrapper } }, async ({ page }) => {
    await idle(page);
    await page.click("#tab_settings");
    await page.click("#btn_save_settings");
    await page.locator("#loading_text", { hasText: "Перезапуск сервера…" }).waitFor();
    await waitFor(async () => (await info(page)) === "Параметры сохранены, сервер перезапущен", "the wait to end", 30000);
    const afterSave = page.apiResults.slice(page.apiResults.findIndex((r) => r.method === "POST"));
    const looks = afterSave.filter((r) => r.path === "/api/settings" && r.method === "GET");
    // refused looks while the server was away, one OK that ends the wait, one OK of the reload
    assert.ok(looks.some((r) => r.status === "failed"), JSON.stringify(looks));
    assert.deepEqual(looks.filter((r) => r.status !== "failed").map((r) => r.status), [200, 200]);
    assert.deepEqual(looks.slice(-2).map((r) => r.status), [200, 200]);
    assert.equal(fs.readFileSync(path.join(dir, "pids"), "utf8").trim().split("\n").length, 2);
  });
});

test("choosing the start-up region saves it and waits for the restart", async () => {
  const r63 = fs.readFileSync(region("63"));
  await env.fakes.distCatalogue(DIST_KEY, [Fakes.regionEntry("63", "Самарская обл", { data: r63, sha256: sha(r63) })]);
  await run({ vemora: { regions: [region("77"), region("63")], dotenv: (d) => `REGIONS_DIR=${d}\nACTIVE_REGION=77\n` } },
    async ({ page, vemora }) => {
      await openRegions(page);
      await page.locator("#dist_regions button", { hasText: "По умолчанию" }).click();
      await waitFor(async () => (await info(page)) === "Сохранено, сервер перезапущен", "the restart", 30000);
      await idle(page);
      const [post] = calls(page, "/api/settings").filter((x) => x.method === "POST");
      assert.deepEqual(JSON.parse(post.body), { default_startup_region: "63" });
      assert.match(vemora.dotenv(), /^ACTIVE_REGION=63$/m);
      const [row] = await regionRows(page);
      assert.deepEqual(row.startup, { text: "Назначен по умолчанию", disabled: true, title: "Уже выбран для запуска сервера" });
    });
});

test("the settings load: provider rule, CSV version, status strip, dialog fields, masked keys", async (t) => {
  const cases = [
    { name: "osm in capitals with a blank, fallback off", env: { geocoder_provider: "OSM ", csv_version: "3.19",
      geocoder_accept_street_level: " YES", geocoder_fallback_to_yandex: " Off" }, ready: false, provider: "osm",
      version: "3.19", accept: true, yandex: false,
      strip: "Локальная база не подключена — укажите каталог регионов и скачайте регионы." },
    // The fallback asks Yandex, so its key stays in sight.
    { name: "osm with the fallback on", env: { geocoder_provider: "osm", geocoder_fallback_to_yandex: "true" },
      ready: true, provider: "osm", version: "3.17", accept: false, yandex: true, strip: null },
    { name: "another provider", env: { geocoder_provider: "nominatim", csv_version: "4.0", geocoder_accept_street_level: "no" },
      ready: true, provider: "yandex", version: "3.17", accept: false, yandex: true, strip: null },
    { name: "nothing set", env: {}, ready: true, provider: "yandex", version: "3.17", accept: false, yandex: true, strip: null },
  ];
  await run({ vemora: { regions: [region("77")] } }, async ({ vemora }) => {
    for (const c of cases) {
      await t.test(c.name, async () => {
        const page = await openPage(env.browser, vemora, { routes: (p) => p.route("**/api/settings", (route) =>
          route.fulfill({ json: { env: { erp_url: "http://erp/api.php", erp_key: "k", ...c.env }, database_ready: c.ready } })) });
        try {
          await withDiagnostics(page, async () => {
            await idle(page);
            assert.equal(await page.inputValue("#settings_env_geocoder_provider"), c.provider);
            assert.equal(await page.inputValue("#version"), c.version);
            assert.equal(await page.locator(`.pill[data-version="${c.version}"]`).getAttribute("aria-pressed"), "true");
            const strip = page.locator("#settings_bootstrap_strip");
            assert.equal(await strip.isVisible(), false); // another tab is shown
            await page.click("#tab_settings");
            assert.equal(await strip.isVisible(), c.strip !== null);
            if (c.strip) assert.equal(await strip.textContent(), c.strip);
            assert.equal(await page.locator("#settings_yandex_key_group").isVisible(), c.yandex);
            for (const key of ["#settings_env_erp_key", "#settings_env_yandex_key"]) {
              assert.deepEqual(await page.locator(key).evaluate((el) => [el.type, el.autocomplete]), ["password", "new-password"]);
            }
            assert.equal(await page.isChecked("#settings_env_accept_street_level"), c.accept);
            assert.equal(await page.inputValue("#erp_url"), "http://erp/api.php");
            assert.equal(await page.inputValue("#erp_key"), "k");
          });
        } finally {
          await page.context().close();
        }
      });
    }
  });
});

test("a server that never comes back ends the wait with the time-out message after 45 s", async () => {
  await run({ vemora: { regions: [region("77")] } }, async ({ vemora }) => {
    let saved = false;
    const page = await openPage(env.browser, vemora, { routes: async (p) => {
      await p.clock.install();
      await p.route("**/api/settings", (route) => {
        if (route.request().method() === "POST") {
          saved = true;
          return route.fulfill({ json: { status: "ok", restarting: true } });
        }
        return saved ? route.abort("connectionrefused") : route.continue();
      });
    } });
    try {
      await withDiagnostics(page, async () => {
        await idle(page);
        await page.click("#tab_settings");
        // The clock runs on its own too: read it before the save, as the page's deadline
        // starts after it.
        const started = await page.evaluate(() => Date.now());
        await page.click("#btn_save_settings");
        await page.locator("#loading_text", { hasText: "Перезапуск сервера…" }).waitFor();
        const message = "Ошибка: Сервер не поднялся после перезапуска (таймаут)";
        await waitFor(async () => {
          await page.clock.fastForward(500);
          return (await info(page)) === message;
        }, "the time-out message", 60000);
        const waited = (await page.evaluate(() => Date.now())) - started;
        assert.ok(waited >= 45000 && waited < 48000, `waited ${waited} ms`);
        const looks = page.apiResults.filter((r) => r.path === "/api/settings" && r.status === "failed").length;
        assert.ok(looks >= 20 && looks <= 40, `${looks} looks`); // back-off from 440 ms up to 2 s
        assert.equal(await page.locator("#loading_overlay").isVisible(), false);
      });
    } finally {
      await page.context().close();
    }
  });
});
