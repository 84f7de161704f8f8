// Shared fixtures of the page tests: the fake remote services, vemora instances in their own
// working directories, generated regions, and headless Chromium driven by playwright-core.
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test, before, after } from "node:test";
import { chromium } from "playwright-core";

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const BINARY = process.env.VEMORA_BINARY || path.join(REPO, "build", "vemora");
const PYTHON = "/usr/bin/python3";
const REGION_KEY = "test-region-key";
export const DIST_KEY = "dist-key";

// Settings of the developer's own environment must not leak into the instances under test.
const SETTING_VARS = ["ADDR", "REGIONS_DIR", "ACTIVE_REGION", "ERP_URL", "ERP_KEY", "CSV_VERSION",
  "ERP_TIMEOUT_SEC", "MAX_PAGE_SIZE", "GEOCODER_PROVIDER", "GEOCODER_FALLBACK_TO_YANDEX",
  "YANDEX_GEOCODER_API_KEY", "OSM_DELAY", "GEOCODER_ACCEPT_STREET_LEVEL", "REGION_DB_KEY", "DISTRIBUTION_URL", "DISTRIBUTION_API_KEY",
  "NOMINATIM_URL", "YANDEX_GEOCODER_URL", "VEMORA_BROWSER", "CORS_ALLOWED_ORIGINS", "ALLOWED_HOSTS",
  "NOMINATIM_PUBLIC_POLICY", "GEOCODE_CACHE_DAYS", "JOURNAL_KEEP_DAYS"];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for a condition with a generous deadline; never for a fixed time.
export async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

export function tempDir(prefix = "vemora-page-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

async function freePort() {
  const srv = net.createServer();
  srv.listen(0, "127.0.0.1");
  await once(srv, "listening");
  const { port } = srv.address();
  srv.close();
  await once(srv, "close");
  return port;
}

/* ---------- fake remote services (tests/fakes/server.py) ---------- */

export class Fakes {
  async start() {
    this.proc = spawn(PYTHON, [path.join(REPO, "tests/fakes/server.py"), "--port", "0", "--exit-on-stdin-eof"],
      { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    this.port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("fake services did not start")), 15000);
      this.proc.stdout.on("data", (chunk) => {
        out += chunk;
        const m = /^FAKE_PORT=(\d+)\n/.exec(out);
        if (m) { clearTimeout(timer); resolve(Number(m[1])); }
      });
      this.proc.on("exit", () => reject(new Error("fake services exited")));
    });
    this.base = `http://127.0.0.1:${this.port}`;
    return this;
  }

  stop() {
    if (this.proc) this.proc.stdin.end();
    this.proc = null;
  }

  get usersideUrl() { return `${this.base}/userside/api`; }

  env() {
    return { YANDEX_GEOCODER_URL: `${this.base}/yandex/1.x/`, NOMINATIM_URL: `${this.base}/nominatim`,
      DISTRIBUTION_URL: `${this.base}/dist` };
  }

  async call(method, p, payload) {
    const res = await fetch(`${this.base}/_control/${p}`, { method, headers: { "Content-Type": "application/json" },
      body: payload === undefined ? undefined : JSON.stringify(payload) });
    const body = await res.json();
    if (!res.ok) throw new Error(`control ${p}: ${res.status} ${JSON.stringify(body)}`);
    return body;
  }

  post(p, payload = {}) { return this.call("POST", p, payload); }
  reset() { return this.post("reset"); }

  async requests(service) {
    const q = service ? `?service=${encodeURIComponent(service)}` : "";
    return (await this.call("GET", `requests${q}`)).requests.map((r) => ({
      ...r, param: (name) => (r.query[name] || [])[0],
      json: () => JSON.parse(Buffer.from(r.body_b64, "base64").toString("utf8")) }));
  }

  fault(service, kind, { times = 1, path: p, params, ...args } = {}) {
    const rule = { service, kind, times, ...args };
    if (p !== undefined) rule.path = p;
    if (params !== undefined) rule.params = params;
    return this.post("faults", rule);
  }

  releaseStalls() { return this.post("stall/release"); }

  // distribution
  distCatalogue(key, entries) { return this.post("distribution/catalogue", { key, entries }); }
  distFile(code, data) {
    return this.post("distribution/file", { code, data_b64: Buffer.from(data).toString("base64"), sha256: true });
  }
  static regionEntry(code, name, { data, sizeBytes, sha256, encrypted = false } = {}) {
    return { region_code: code, region_name: name, encrypted, size_bytes: sizeBytes ?? (data ? data.length : 0),
      updated_at: "2025-01-01T00:00:00Z", sha256: sha256 ?? "", download_url: `/api/distribution/files/${code}` };
  }

  // UserSide
  usersideConfigure(settings) { return this.post("userside/configure", settings); }
  usersideAdd(kind, name, fields = {}) {
    const payload = { ...fields, kind };
    if (name !== undefined && name !== null) payload.name = name;
    return this.post("userside/add", payload);
  }
  usersideLatency(seconds, action = "*") { return this.post("userside/latency", { action, seconds }); }
  async usersideCalls(action) {
    return (await this.requests("userside")).filter((r) => !action || r.param("action") === action);
  }
  usersideFault(action, kind, { params, ...rest } = {}) {
    return this.fault("userside", kind, { params: { ...(params || {}), action }, ...rest });
  }
  async usersideObjects(kind, match = {}) {
    const tree = (await this.post("userside/state")).tree;
    return tree[kind].filter((r) => Object.entries(match).every(([k, v]) => r[k] === v));
  }

  // Yandex
  yandexConfigure(payload) { return this.post("yandex/configure", { answers: {}, replace: false, ...payload }); }
}

/* ---------- regions ---------- */

const regionCache = new Map();
let regionRoot = null;

// A generated plain region file (made once per process, copied by the instances).
export function region(code = "77", { houses = 200, extra = "" } = {}) {
  const ident = `${code}/${houses}/${extra}`;
  if (!regionCache.has(ident)) {
    regionRoot ??= tempDir("vemora-regions-");
    const dir = path.join(regionRoot, `r${regionCache.size}`);
    fs.mkdirSync(dir);
    const out = path.join(dir, `gar_${code}.sqlite`);
    const args = [path.join(REPO, "tools/gen_region.py"), "--region", code, "--houses", String(houses), "--out", out];
    if (extra) args.push("--extra-regions", extra);
    execFileSync(PYTHON, args, { stdio: ["ignore", "ignore", "pipe"] });
    regionCache.set(ident, out);
  }
  return regionCache.get(ident);
}

export function sqlite(file, sql) {
  return execFileSync("sqlite3", ["-json", file, sql], { encoding: "utf8" });
}

/* ---------- vemora ---------- */

export class Vemora {
  constructor({ fakes, regions = [], dotenv, env = {}, program = BINARY }) {
    this.workdir = tempDir();
    this.regionsDir = path.join(this.workdir, "regions");
    fs.mkdirSync(this.regionsDir);
    for (const r of regions) fs.copyFileSync(r, path.join(this.regionsDir, path.basename(r)));
    // dotenv: the .env text, or a function of the regions directory that gives it
    const text = typeof dotenv === "function" ? dotenv(this.regionsDir) : dotenv;
    fs.writeFileSync(path.join(this.workdir, ".env"), text ?? `REGIONS_DIR=${this.regionsDir}\n`);
    this.extraEnv = { ...(fakes ? fakes.env() : {}), DISTRIBUTION_API_KEY: DIST_KEY, ...env };
    this.program = program;
  }

  async start() {
    this.port = await freePort();
    this.url = `http://127.0.0.1:${this.port}`;
    const base = Object.fromEntries(Object.entries(process.env).filter(([k]) => !SETTING_VARS.includes(k)));
    const env = { ...base, ADDR: `127.0.0.1:${this.port}`, VEMORA_BROWSER: "none", REGION_DB_KEY: REGION_KEY,
      HOME: this.workdir, ...this.extraEnv };
    this.stderrPath = path.join(this.workdir, "stderr.log");
    const err = fs.openSync(this.stderrPath, "a");
    const out = fs.openSync(path.join(this.workdir, "stdout.log"), "a");
    // Its own process group, which a replacement started by a settings save joins too.
    this.proc = spawn(this.program, [], { cwd: this.workdir, env, detached: true, stdio: ["ignore", out, err] });
    fs.closeSync(err);
    fs.closeSync(out);
    await this.waitReady();
    return this;
  }

  async waitReady(timeoutMs = 20000) {
    await waitFor(() => new Promise((resolve) => {
      const sock = net.connect(this.port, "127.0.0.1");
      sock.once("connect", () => { sock.destroy(); resolve(true); });
      sock.once("error", () => resolve(false));
    }), `vemora on port ${this.port}:\n${this.log()}`, timeoutMs);
  }

  log() {
    try { return fs.readFileSync(this.stderrPath, "utf8"); } catch { return ""; }
  }

  requestLog() {
    try { return fs.readFileSync(path.join(this.workdir, "stdout.log"), "utf8"); } catch { return ""; }
  }

  dotenv() {
    return fs.readFileSync(path.join(this.workdir, ".env"), "utf8");
  }

  stop() {
    if (!this.proc) return;
    try { process.kill(-this.proc.pid, "SIGKILL"); } catch { /* already gone */ }
    this.proc = null;
  }
}

/* ---------- browser ---------- */

// playwright-core gives every launch a fresh temporary --user-data-dir of its own (and removes
// it on close); it refuses one passed in the arguments.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// Opens the page of an instance in a fresh context. The page's console and errors are kept so a
// failing test can print them together with the information line.
export async function openPage(browser, vemora, { viewport = { width: 1280, height: 800 }, colorScheme = "light",
  storage, acceptDownloads = true, routes } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, acceptDownloads });
  if (storage) {
    await context.addInitScript((items) => {
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  const page = await context.newPage();
  page.consoleLines = [];
  page.on("console", (m) => page.consoleLines.push(`[${m.type()}] ${m.text()}`));
  page.on("pageerror", (e) => page.consoleLines.push(`[pageerror] ${e.message}`));
  page.apiCalls = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) page.apiCalls.push({ method: r.method(), path: u.pathname, params: u.searchParams,
      body: r.postData(), headers: r.headers() });
  });
  page.apiResults = [];
  page.on("response", (res) => {
    const u = new URL(res.url());
    if (u.pathname.startsWith("/api/")) page.apiResults.push({ method: res.request().method(), path: u.pathname, status: res.status() });
  });
  page.on("requestfailed", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) page.apiResults.push({ method: r.method(), path: u.pathname, status: "failed" });
  });
  if (routes) await routes(page);
  await page.goto(vemora.url + "/");
  return page;
}

// Runs a test body against a page and, when it fails, adds the page's console and information
// line to the error.
export async function withDiagnostics(page, body) {
  try {
    await body();
  } catch (err) {
    let info = "(unreadable)";
    try { info = await page.locator("#sync_info").textContent({ timeout: 1000 }); } catch { /* page gone */ }
    err.message += `\n--- information line: ${JSON.stringify(info)}\n--- page console:\n${page.consoleLines.join("\n") || "(empty)"}`;
    throw err;
  }
}

// Waits until the page has no operation under the loading overlay.
export async function idle(page) {
  await page.locator("#loading_overlay").waitFor({ state: "hidden", timeout: 20000 });
}

// The Import tab's cascade down to ул Лесная of г Москва in region 77 (a generated file),
// with its houses listed.
export async function chooseLesnaya(page) {
  await page.selectOption("#region", "77");
  await page.fill("#city_search", "Моск");
  await page.locator("#city").waitFor({ state: "visible" });
  await page.selectOption("#city", { label: "г Москва" });
  await page.fill("#street_search", "Лесн");
  await page.locator("#street").waitFor({ state: "visible" });
  await page.selectOption("#street", { label: "ул Лесная" });
  await page.locator("#house").waitFor({ state: "visible" });
}

export function calls(page, apiPath) {
  return page.apiCalls.filter((c) => c.path === apiPath);
}

export async function info(page) {
  return page.locator("#sync_info").textContent();
}

/* ---------- one scenario: an instance, a page, diagnostics, clean-up ---------- */

// Starts an instance, opens its page and runs the body; on failure the error carries the page's
// console, the information line and the instance's log. `before` runs between the instance's
// start and the page's opening.
export async function scenario({ fakes, browser, vemora: vopts = {}, page: popts = {}, before }, body) {
  const vemora = await new Vemora({ fakes, ...vopts }).start();
  let page = null;
  try {
    if (before) await before(vemora);
    page = await openPage(browser, vemora, popts);
    await withDiagnostics(page, () => body({ page, vemora }));
  } catch (err) {
    err.message += `\n--- vemora log:\n${vemora.log().split("\n").slice(-30).join("\n")}`;
    throw err;
  } finally {
    if (page) await page.context().close();
    vemora.stop();
  }
}

// The fakes process and the browser, shared by the tests of one file. `test` is node's test with
// the fakes reset first (a hook would also reset them before every subtest).
export function suite() {
  const shared = {};
  before(async () => {
    shared.fakes = await new Fakes().start();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    if (shared.browser) await shared.browser.close();
    if (shared.fakes) shared.fakes.stop();
  });
  shared.test = (name, body) => test(name, async (t) => {
    await shared.fakes.reset();
    return body(t);
  });
  shared.run = (opts, body) => scenario({ fakes: shared.fakes, browser: shared.browser, ...opts }, body);
  return shared;
}
