// The Журнал tab: every run that wrote into the ERP (batch pushes, single houses, coordinate
// backfills) as the server's journal keeps them, newest first; the rows of one run with a filter
// by outcome and its CSV; Продолжить for a push that ended early, which opens the ERP dialog for
// that run.

const JOURNAL_KINDS = { push: "пакетная загрузка", push_one: "загрузка дома", backfill: "заполнение координат" };
const JOURNAL_STATES = { running: "идёт", done: "завершён", stopped: "остановлен", error: "ошибка", interrupted: "прерван" };
const JOURNAL_OUTCOMES = { added: "добавлен", exists: "уже есть", error: "ошибка", skipped: "пропущен" };
const JOURNAL_CREATED = { province: "регион", district: "район", city: "населённый пункт", area: "район города",
  street: "улица" };
const JOURNAL_GEOCODERS = { yandex: "Яндекс", osm: "OpenStreetMap" };
const JOURNAL_PRECISIONS = { exact: "точно", number: "по номеру дома", near: "соседний дом", range: "диапазон номеров",
  street: "улица", other: "приблизительно" };
// Rows asked for at a time; the CSV has them all.
const JOURNAL_ROWS_SHOWN = 500;

const journalRunsAnswer = latestOnly();
const journalRowsAnswer = latestOnly();

function journalWord(words, code) {
  return words[code] || trimmed(code) || "—";
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// A journal time in this machine's local time: "18.12.2026 09:30:12", or only "09:30:12" when
// `sameDayAs` is a time of the same day. A time that cannot be read is shown as written.
function journalTime(iso, sameDayAs) {
  const d = new Date(text(iso));
  if (!iso || isNaN(d.getTime())) return text(iso);
  const time = pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
  const day = pad2(d.getDate()) + "." + pad2(d.getMonth() + 1) + "." + d.getFullYear();
  const other = sameDayAs ? new Date(text(sameDayAs)) : null;
  if (other && !isNaN(other.getTime()) && other.toDateString() === d.toDateString()) return time;
  return day + " " + time;
}

function timeElement(iso, sameDayAs) {
  return el("time", { dateTime: text(iso), textContent: journalTime(iso, sameDayAs) });
}

// Where a run wrote: the region, then the settlement and the street by name ("весь регион" for a
// run of the whole region). A backfill names ERP objects, whose names may be missing.
function journalScopeText(run) {
  const s = run.scope && typeof run.scope === "object" ? run.scope : {};
  const place = (name, id, what) => trimmed(name) || (trimmed(id) ? what + " ERP №" + trimmed(id) : "");
  const parts = [];
  if (s.level === "region" || !s.level) {
    parts.push("весь регион");
  } else {
    const city = place(s.city_name, s.city_object_id, "населённый пункт");
    if (city) parts.push(city);
    if (s.level === "street") parts.push(place(s.street_name, s.street_object_id, "улица") || "улица");
    else parts.push("весь населённый пункт");
  }
  const code = trimmed(run.region_code);
  return (code ? "Регион " + code + ": " : "") + parts.join(", ");
}

function journalCountsText(counts) {
  const c = counts && typeof counts === "object" ? counts : {};
  let line = "добавлено " + numberOr0(c.added) + ", уже есть " + numberOr0(c.exists) + ", ошибок " +
    numberOr0(c.errors) + ", пропущено " + numberOr0(c.skipped);
  if (numberOr0(c.skipped_done) > 0) line += ", пропущено уже записанных " + numberOr0(c.skipped_done);
  return line;
}

function journalCsvHref(id) {
  const outcome = id === state.journal.openId ? state.journal.outcome : "";
  return "/api/journal/runs/" + encodeURIComponent(id) + "/rows.csv" + (outcome ? "?" + query({ outcome }) : "");
}

function csvLink(id, label) {
  const link = el("a", { className: "btn secondary small", href: journalCsvHref(id), textContent: "Скачать CSV",
    download: "" });
  link.dataset.journalCsv = String(id);
  link.setAttribute("aria-label", label);
  return link;
}

// The CSV links follow the outcome filter of the run whose rows are shown.
function updateCsvLinks() {
  for (const link of document.querySelectorAll("a[data-journal-csv]")) {
    link.href = journalCsvHref(Number(link.dataset.journalCsv));
  }
}

function runItem(run) {
  const id = run.id;
  const stateCode = trimmed(run.state);
  const title = el("div", { className: "run-title" }, "№" + id + " · " + journalWord(JOURNAL_KINDS, run.kind) + " · ",
    timeElement(run.started_at));
  if (run.ended_at) title.append(" – ", timeElement(run.ended_at, run.started_at));
  const host = trimmed(run.erp_host);
  const detail = el("div", { className: "run-detail" }, journalScopeText(run) + (host ? " · ERP: " + host : ""));
  const counts = el("div", { className: "run-detail" }, journalCountsText(run.counts));
  const status = el("div", { className: "run-detail" }, "Состояние: ",
    el("span", { className: "run-state state-" + stateCode, textContent: journalWord(JOURNAL_STATES, stateCode) }));
  if (trimmed(run.cause)) status.append(" · Причина: " + trimmed(run.cause));

  const open = el("button", { type: "button", className: "btn secondary small", textContent: "Записи" });
  open.setAttribute("aria-label", "Записи запуска №" + id);
  open.setAttribute("aria-controls", "journal_rows_card");
  open.setAttribute("aria-expanded", String(id === state.journal.openId));
  open.dataset.journalOpen = String(id);
  open.addEventListener("click", () => openJournalRun(id));
  const actions = el("div", { className: "run-actions" }, open, csvLink(id, "Скачать CSV запуска №" + id));
  if (run.resumable === true) {
    const resume = el("button", { type: "button", className: "btn small", textContent: "Продолжить" });
    resume.setAttribute("aria-label", "Продолжить запуск №" + id);
    resume.addEventListener("click", () => openResumeModal(run));
    actions.append(resume);
  }
  const item = el("li", { className: "run" + (id === state.journal.openId ? " open" : "") },
    el("div", { className: "run-main" }, title, detail, counts, status), actions);
  item.dataset.runId = String(id);
  return item;
}

function drawJournalRuns() {
  const list = $("journal_runs");
  const runs = state.journal.runs;
  if (runs.length === 0) {
    list.replaceChildren(el("li", { className: "empty", textContent: "В журнале пока нет ни одной записи в ERP" }));
    return;
  }
  list.replaceChildren(...runs.map(runItem));
}

// A read of the journal; a failure carries the server's words, else the status it answered.
async function journalGet(path) {
  const { res, data } = await request(path, { cache: "no-store" });
  if (!res.ok) throw new Error(errorText(data, "сервер ответил кодом " + res.status));
  return data;
}

function errorCause(err) {
  return err && err.message ? err.message : text(err);
}

function isRun(r) {
  return r && typeof r === "object" && Number.isSafeInteger(r.id);
}

// Reads the runs anew (newest first, as the server gives them). A journal that cannot be read
// says so in the list and on the tab's message line.
async function loadJournalRuns() {
  const current = journalRunsAnswer();
  const list = $("journal_runs");
  list.setAttribute("aria-busy", "true");
  try {
    const data = await journalGet("/api/journal/runs");
    if (!current()) return;
    if (!data || !Array.isArray(data.runs)) throw new Error("ответ сервера не похож на журнал");
    state.journal.runs = data.runs.filter(isRun);
    drawJournalRuns();
    if (state.messages.journal && state.messages.journal.startsWith("Ошибка")) setInfo("", "journal");
  } catch (err) {
    if (!current()) return;
    state.journal.runs = [];
    const cause = errorCause(err);
    // The server's own words already name the journal ("Журнал записей в ERP недоступен (…)").
    const shown = cause.startsWith("Журнал") ? cause : "Журнал записей в ERP не читается: " + cause;
    list.replaceChildren(el("li", { className: "empty error", textContent: shown }));
    setInfo("Ошибка чтения журнала записей в ERP: " + cause, "journal");
  } finally {
    if (current()) list.removeAttribute("aria-busy");
  }
}

function openJournalTab() {
  loadJournalRuns();
  if (state.journal.openId !== null) loadJournalRows();
}

// A push of the dialog or a coordinate backfill has ended: the journal holds its run now.
function writeRunEnded() {
  loadJournalRuns();
  if (state.journal.openId !== null) loadJournalRows();
}

/* ---------- the rows of one run ---------- */

function createdText(created) {
  if (!Array.isArray(created)) return "";
  return created.filter((o) => o && typeof o === "object")
    .map((o) => journalWord(JOURNAL_CREATED, o.kind) + " «" + trimmed(o.name) + "»" + (trimmed(o.id) ? ", id " + trimmed(o.id) : ""))
    .join("; ");
}

function coordinatesCell(c) {
  if (!c || typeof c !== "object" || typeof c.lat !== "number" || typeof c.lon !== "number") return "";
  const how = [journalWord(JOURNAL_GEOCODERS, c.geocoder)];
  if (trimmed(c.precision)) how.push(journalWord(JOURNAL_PRECISIONS, c.precision));
  return el("span", null, c.lat + ", " + c.lon, el("br"), el("span", { className: "muted", textContent: how.join(", ") }));
}

function rowLine(row, run) {
  const cell = (content, className) => el("td", className ? { className } : null, content || "");
  const outcome = trimmed(row.outcome);
  const address = el("td", { textContent: trimmed(row.address) || trimmed(row.house_object_guid) });
  if (trimmed(row.house_object_guid)) address.title = "GUID дома: " + trimmed(row.house_object_guid);
  return el("tr", null,
    cell(timeElement(row.time, run && run.started_at), "nowrap"),
    address,
    cell(journalWord(JOURNAL_OUTCOMES, outcome), "outcome outcome-" + outcome),
    cell(trimmed(row.erp_building_id)),
    cell(createdText(row.created)),
    cell(coordinatesCell(row.coordinates)),
    cell(trimmed(row.previous_coordinates)),
    cell(trimmed(row.error).startsWith("Error: ") ? rowStatusText(row.error) : trimmed(row.error), "row-error"));
}

function journalRunById(id) {
  return state.journal.runs.find((r) => r.id === id) || null;
}

function runHeading(run, id) {
  return "Записи запуска №" + id + (run ? ": " + journalWord(JOURNAL_KINDS, run.kind) + ", " + journalTime(run.started_at) : "");
}

// Shows the rows of a run under the list, with the outcome filter back at "все".
async function openJournalRun(id) {
  state.journal.openId = id;
  state.journal.outcome = "";
  $("journal_outcome").value = "";
  for (const item of $("journal_runs").querySelectorAll("li.run")) {
    const mine = Number(item.dataset.runId) === id;
    item.classList.toggle("open", mine);
    const btn = item.querySelector("button[data-journal-open]");
    if (btn) btn.setAttribute("aria-expanded", String(mine));
  }
  $("journal_rows_title").textContent = runHeading(journalRunById(id), id);
  $("journal_rows_csv").dataset.journalCsv = String(id);
  $("journal_rows_body").replaceChildren();
  $("journal_rows_note").textContent = "Загружаем записи…";
  setShown($("journal_rows_card"), true);
  updateCsvLinks();
  $("journal_rows_title").focus();
  await loadJournalRows();
}

function closeJournalRun() {
  const id = state.journal.openId;
  state.journal.openId = null;
  state.journal.outcome = "";
  setShown($("journal_rows_card"), false);
  updateCsvLinks();
  const btn = document.querySelector('button[data-journal-open="' + id + '"]');
  for (const item of $("journal_runs").querySelectorAll("li.run.open")) item.classList.remove("open");
  if (btn) {
    btn.setAttribute("aria-expanded", "false");
    btn.focus();
  }
}

function rowsNote(total, shown, outcome) {
  const filtered = outcome ? " с итогом «" + JOURNAL_OUTCOMES[outcome] + "»" : "";
  if (total === 0) return outcome ? "Записей" + filtered + " нет" : "В этом запуске нет записей";
  if (total > shown) {
    return "Показаны первые " + shown + " из " + total + " записей" + filtered + "; все они — в файле CSV (Скачать CSV)";
  }
  return "Записей" + filtered + ": " + total;
}

async function loadJournalRows() {
  const id = state.journal.openId;
  if (id === null) return;
  const outcome = state.journal.outcome;
  const current = journalRowsAnswer();
  const params = { limit: String(JOURNAL_ROWS_SHOWN) };
  if (outcome) params.outcome = outcome;
  const box = $("journal_rows_box");
  box.setAttribute("aria-busy", "true");
  try {
    const data = await journalGet("/api/journal/runs/" + encodeURIComponent(id) + "/rows?" + query(params));
    if (!current()) return;
    if (!data || !Array.isArray(data.rows)) throw new Error("ответ сервера не похож на записи журнала");
    const run = isRun(data.run) ? data.run : journalRunById(id);
    $("journal_rows_title").textContent = runHeading(run, id);
    const rows = data.rows.filter((r) => r && typeof r === "object");
    const total = Number.isSafeInteger(data.total) ? data.total : rows.length;
    $("journal_rows_body").replaceChildren(...rows.map((r) => rowLine(r, run)));
    $("journal_rows_note").textContent = rowsNote(total, rows.length, outcome);
    setShown($("journal_rows_box"), rows.length > 0);
  } catch (err) {
    if (!current()) return;
    const cause = errorCause(err);
    $("journal_rows_body").replaceChildren();
    setShown($("journal_rows_box"), false);
    $("journal_rows_note").textContent = "Записи запуска №" + id + " не читаются: " + cause;
    setInfo("Ошибка чтения записей запуска №" + id + ": " + cause, "journal");
  } finally {
    if (current()) box.removeAttribute("aria-busy");
  }
}

function chooseJournalOutcome() {
  const value = $("journal_outcome").value;
  state.journal.outcome = value in JOURNAL_OUTCOMES ? value : "";
  updateCsvLinks();
  loadJournalRows();
}

function wireJournal() {
  on("btn_refresh_journal", "click", loadJournalRuns);
  on("btn_close_journal_rows", "click", closeJournalRun);
  on("journal_outcome", "change", chooseJournalOutcome);
}
