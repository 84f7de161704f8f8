// Shared by every part of the page: small helpers, the one `state` record, requests to the
// server and their errors in the operator's words, the waiting overlay, the per-tab message
// lines and list helpers. The page's modules are plain scripts inlined one after another into
// one script element in strict mode, so they share one scope: this one comes first, main.js last.

/* ---------- shared helpers ---------- */

const $ = (id) => document.getElementById(id);
const text = (v) => (v === undefined || v === null ? "" : String(v));
const trimmed = (v) => text(v).trim();
const numberOr0 = (v) => (typeof v === "number" && isFinite(v) ? v : 0);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const DEFAULT_LOADING_TEXT = "Загрузка...";
const NO_SERVER = "Нет связи с сервером vemora";

const state = {
  busy: 0,
  tab: "import",
  messages: {},  // each tab's own message line
  env: {},
  regionNames: new Map(),  // the first name a region was shown with: it keeps it after activation
  regionPending: "",  // a downloaded region chosen but not yet activated (the choice has not settled)
  supplemental: new Set(),
  distRegions: [],
  distLoaded: false,
  // resume: the journal run the dialog continues (null for a push of the import filter)
  push: { running: false, stopping: false, key: "", processed: 0, added: 0, exists: 0, errors: 0, skippedDone: 0,
    resume: null },
  // the Журнал tab: the runs shown, the one opened and its outcome filter
  journal: { runs: [], openId: null, outcome: "" },
  erpCities: { items: [], loaded: false, loading: false },
  erpStreets: { items: [], cityId: "", loading: false },
};

function debounce(fn, ms) {
  let timer = null;
  return (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
}

// Hands out tokens so that only the answer to the newest request of a kind is applied.
function latestOnly() {
  let seq = 0;
  return () => {
    const mine = ++seq;
    return () => mine === seq;
  };
}

function formatBytes(bytes) {
  const n = Number(bytes);
  if (!isFinite(n) || n <= 0) return "0 B";
  if (n < 1024) return n + " B";
  if (n < 1024 ** 2) return (n / 1024).toFixed(1) + " KB";
  if (n < 1024 ** 3) return (n / 1024 ** 2).toFixed(1) + " MB";
  return (n / 1024 ** 3).toFixed(2) + " GB";
}

// Calls `look` every `periodMs` (the first time after `firstMs`) until the returned stop is
// called; `look` is given whether the watch still runs. A failed look changes nothing: the next
// one may succeed.
function every(periodMs, look, firstMs = periodMs) {
  let active = true;
  let timer = null;
  const poll = async () => {
    try {
      await look(() => active);
    } catch (e) {
      // a missed look; the next one may succeed
    }
    if (active) timer = setTimeout(poll, periodMs);
  };
  timer = setTimeout(poll, firstMs);
  return () => {
    active = false;
    clearTimeout(timer);
  };
}

function setShown(el, shown) {
  el.hidden = !shown;
}

/* ---------- HTTP ---------- */

// Every request carries Content-Type application/json, GET included. A body that is not JSON
// reads as null, so the caller's fallback texts apply.
// A request that reaches no server fails with NO_SERVER (an abort stays an abort).
async function request(path, { method = "GET", body, signal, cache, headers } = {}) {
  const init = { method, headers: { "Content-Type": "application/json", ...headers }, signal };
  if (body !== undefined) init.body = JSON.stringify(body);
  if (cache) init.cache = cache;
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (signal && signal.aborted) throw err;
    throw new Error(NO_SERVER);
  }
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  return { res, data };
}

// The server's English error texts in the operator's words; a text that starts with one of
// these keeps its tail (the cause).
const SERVER_TEXTS = [
  ["ERP URL and key required", "Укажите адрес и ключ API ERP"],
  ["ERP URL and Key required", "Укажите адрес и ключ API ERP"],
  ["API key is required", "Не указан ключ API"],
  ["Database error: ", "сбой базы данных: "],
  ["database unavailable", "База данных региона не открыта"],
  ["Address not found", "Адрес не найден"],
  ["database file for this region was not found locally", "Файл базы этого региона не найден"],
  ["region not available for this key", "Регион недоступен для вашего ключа"],
  ["restart not possible: ", "Перезапуск невозможен: "],
  ["origin not allowed", "Запрос с чужой страницы отклонён"],
];

// The common transport failures as the server's HTTP client words them ("ERP недоступен:
// connection refused"), wherever they stand in a text; other words stay as they are.
const TRANSPORT_TEXTS = [
  [/\bconnection refused\b/gi, "соединение отклонено"],
  [/\bconnection reset by peer\b/gi, "соединение сброшено"],
  [/\bconnection timed out\b/gi, "истекло время ожидания соединения"],
  [/\bhost not found\b/gi, "сервер не найден"],
  [/\bcould(?:n't| not) resolve host(?: name)?\b/gi, "сервер не найден"],
  [/\bcould(?:n't| not) connect to server\b/gi, "не удалось подключиться к серверу"],
  [/\btimed out after (\d+(?:\.\d+)?) s\b/gi, "нет ответа за $1 с"],
  [/\bserver returned nothing \(no headers, no data\)/gi, "сервер ничего не ответил"],
  [/\bfailure when receiving data from the peer\b/gi, "соединение оборвалось при получении ответа"],
  [/\bfailed sending data to the peer\b/gi, "соединение оборвалось при отправке запроса"],
  [/\bssl connect error\b/gi, "не удалось установить защищённое соединение"],
  [/\bssl peer certificate or ssh remote key was not ok\b/gi, "сертификат сервера не прошёл проверку"],
  [/\bresponse body too large\b/gi, "ответ слишком большой"],
  [/\brefused: this is vemora's own address\b/gi, "отказано: это адрес самой vemora"],
  [/\b(?:timeout was reached|timeout|timed out)\b/gi, "истекло время ожидания"],
];

function transportInRussian(message) {
  return TRANSPORT_TEXTS.reduce((out, [english, russian]) => out.replace(english, russian), message);
}

function russianText(message) {
  for (const [english, russian] of SERVER_TEXTS) {
    if (message.startsWith(english)) {
      return transportInRussian(russian + message.slice(english.length).replace(/^ \(.*\)$/, ""));
    }
  }
  return transportInRussian(message);
}

function errorText(data, fallback) {
  const msg = data && typeof data === "object" ? data.error : null;
  return typeof msg === "string" && msg !== "" ? russianText(msg) : fallback;
}

// A non-OK answer becomes an error with the answer's "error", else the fallback
// (by default "HTTP " and the status).
async function api(path, opts = {}) {
  const { res, data } = await request(path, opts);
  if (!res.ok) throw new Error(errorText(data, opts.fallback || "HTTP " + res.status));
  return data;
}

function query(params) {
  return new URLSearchParams(params).toString();
}

/* ---------- overlay and messages ---------- */

function showLoading(message) {
  state.busy += 1;
  $("loading_text").textContent = message || DEFAULT_LOADING_TEXT;
  $("loading_overlay").hidden = false;
}

function hideLoading() {
  state.busy = Math.max(0, state.busy - 1);
  if (state.busy > 0) return;
  $("loading_overlay").hidden = true;
  $("loading_text").textContent = DEFAULT_LOADING_TEXT;
}

async function withLoading(message, work) {
  showLoading(message);
  try {
    return await work();
  } finally {
    hideLoading();
  }
}

const ERROR_STARTS = ["Ошибка", "Сервер не поднялся", "Остановлено: ERP"];

function showInfo(message) {
  const info = $("sync_info");
  info.textContent = message;
  info.classList.toggle("error", ERROR_STARTS.some((start) => message.startsWith(start)));
}

// Each tab has its own message line: a message belongs to the tab given (by default the one
// shown) and is shown only while that tab is.
function setInfo(message, tab = state.tab) {
  state.messages[tab] = message;
  if (tab === state.tab) showInfo(message);
}

// Refreshes the dialog's counters and, given a text, shows it in the dialog and the message line.
function updateModal(message, tab = state.tab) {
  const c = state.push;
  $("m_processed").textContent = c.processed;
  $("m_added").textContent = c.added;
  $("m_exists").textContent = c.exists;
  $("m_errors").textContent = c.errors;
  $("m_errors_stat").classList.toggle("nonzero", c.errors > 0);
  $("m_skipped_done").textContent = "Из них " + skippedDoneText();
  setShown($("m_skipped_done"), c.skippedDone > 0);
  if (message === undefined || message === null) return;
  $("m_message").textContent = message;
  setInfo(message, tab);
}

// Rows a continued push passed over because its journal already records them as written; they
// are among the processed ones.
function skippedDoneText() {
  return "пропущено уже записанных: " + state.push.skippedDone;
}

function reportError(err, tab = state.tab) {
  updateModal("Ошибка: " + (err && err.message ? err.message : text(err)), tab);
}

/* ---------- select helpers ---------- */

// Removes every option after the placeholder.
function resetSelect(select) {
  while (select.options.length > 1) select.remove(1);
  select.selectedIndex = 0;
}

function fillSelect(select, items) {
  const previous = select.value;
  resetSelect(select);
  for (const item of items) {
    const opt = new Option(item.label, item.value);
    if (item.data) Object.assign(opt.dataset, item.data);
    select.add(opt);
  }
  if (previous && items.some((item) => item.value === previous)) select.value = previous;
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  node.append(...children);
  return node;
}

function chosenLabel(select) {
  return select.value && select.selectedOptions[0] ? trimmed(select.selectedOptions[0].textContent) : "";
}

function on(id, event, handler) {
  $(id).addEventListener(event, handler);
}
