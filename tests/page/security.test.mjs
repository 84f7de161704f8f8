// The page under its own Content-Security-Policy in a real browser, and what a page of
// another origin can make of vemora: it can neither frame the page nor make vemora geocode or
// fetch the region catalogue on the operator's keys.
import assert from "node:assert/strict";
import http from "node:http";
import { region, sqlite, suite, idle, waitFor } from "./harness.mjs";

const env = suite();
const test = env.test;
const geocoding = { regions: [region("77")], env: { YANDEX_GEOCODER_API_KEY: "Y" } };

// A page served from another port of this host: the origin a local hostile page has.
async function withForeignSite(html, body) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  try {
    return await body(`http://127.0.0.1:${server.address().port}/`);
  } finally {
    server.close();
  }
}

test("the page works under its policy: nothing refused, regions and settings load", async () => {
  await env.run({ vemora: geocoding }, async ({ page, vemora }) => {
    await idle(page);
    const head = await page.request.get(vemora.url + "/");
    const policy = head.headers()["content-security-policy"];
    assert.match(policy, /frame-ancestors 'none'/);
    assert.match(policy, /script-src 'sha256-/);
    assert.equal(head.headers()["x-frame-options"], "DENY");
    assert.equal(head.headers()["x-content-type-options"], "nosniff");
    assert.equal(head.headers()["referrer-policy"], "no-referrer");
    await waitFor(async () => (await page.locator("#region option").count()) > 1, "the region list");
    await page.click("#tab_settings");
    await waitFor(async () => (await page.inputValue("#settings_env_regions_dir")) === vemora.regionsDir, "the settings");
    const refused = page.consoleLines.filter((l) => /Content Security Policy|Refused to/i.test(l));
    assert.deepEqual(refused, []);
  });
});

test("a foreign page can neither frame the page nor make vemora call out", async () => {
  const file = region("77");
  const [street] = JSON.parse(sqlite(file, `SELECT region_code AS r, city_object_id AS c, street_object_id AS s
    FROM gar_data_addr WHERE street_object_id IS NOT NULL AND street_object_id != '' LIMIT 1`));
  await env.run({ vemora: geocoding }, async ({ page: own, vemora }) => {
    await idle(own);  // vemora's own page loads the catalogue: that call is the operator's
    const ownCalls = (await env.fakes.requests("distribution")).length;
    const listing = `${vemora.url}/api/get_addr?region_code=${street.r}&city_object_id=${street.c}` +
      `&street_object_id=${street.s}&with_coordinates=1`;
    const html = `<!doctype html><iframe id="app" src="${vemora.url}/"></iframe>
      <iframe src="${listing}"></iframe>
      <script>
        fetch(${JSON.stringify(listing + "&n=2")}, { mode: "no-cors" });
        fetch(${JSON.stringify(vemora.url + "/api/distribution/regions")}, { mode: "no-cors" });
      </script>`;
    await withForeignSite(html, async (foreign) => {
      const context = await env.browser.newContext();
      try {
        const page = await context.newPage();
        const statuses = new Map();
        page.on("response", (res) => {
          const u = new URL(res.url());
          if (u.port === String(vemora.port)) statuses.set(u.pathname + (u.searchParams.get("n") || ""), res.status());
        });
        await page.goto(foreign);
        await waitFor(async () => statuses.size >= 4, `vemora's answers to the foreign page: ${[...statuses]}`);
        const framed = page.frames().find((f) => f !== page.mainFrame() && f.url().startsWith(vemora.url + "/") &&
          !f.url().includes("/api/"));
        const yandex = await env.fakes.requests("yandex");
        const catalogue = await env.fakes.requests("distribution");
        assert.deepEqual({
          framedPageShown: framed ? await framed.locator("#tab_settings").count() > 0 : false,
          listingInFrame: statuses.get("/api/get_addr"), listingFetched: statuses.get("/api/get_addr2"),
          catalogueFetched: statuses.get("/api/distribution/regions"),
          geocoderCalls: yandex.length, catalogueCalls: catalogue.length - ownCalls,
        }, { framedPageShown: false, listingInFrame: 403, listingFetched: 403, catalogueFetched: 403,
          geocoderCalls: 0, catalogueCalls: 0 });
      } finally {
        await context.close();
      }
    });
  });
});
