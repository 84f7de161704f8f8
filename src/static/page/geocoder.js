// The Геокодер tab: the ERP's city and street lists (read with the saved ERP settings) and the
// coordinate backfill with its live progress.

// What the saved settings lack for the ERP, named exactly; "" when both are there.
function erpSettingsMissing() {
  const url = !trimmed(state.env.erp_url), key = !trimmed(state.env.erp_key);
  if (!url && !key) return "";
  const what = url && key ? "адрес и ключ API ERP" : url ? "адрес API ERP" : "ключ API ERP";
  return "Укажите " + what + " на вкладке «Параметры»";
}

// The failure of settings that lack something.
class MissingSettings extends Error {}

// The saved settings, never the form's unsaved fields: the ERP written to is the one the
// settings name.
function erpCredentials() {
  const missing = erpSettingsMissing();
  if (missing) throw new MissingSettings(missing);
  return { erp_url: trimmed(state.env.erp_url), erp_key: trimmed(state.env.erp_key) };
}

// The tab's last failure (missing settings, an ERP that could not be read, a backfill that
// failed): it holds only for the ERP settings it was seen with, and goes once they change or
// the ERP's lists are read after all. `settings`: it was the saved settings that lacked something.
let geocoderProblem = { text: "", settings: false };

function reportGeocoderProblem(err) {
  reportError(err, "sync");
  geocoderProblem = { text: state.messages.sync, settings: err instanceof MissingSettings };
}

function withdrawGeocoderProblem() {
  if (geocoderProblem.text && state.messages.sync === geocoderProblem.text) setInfo("", "sync");
  geocoderProblem = { text: "", settings: false };
}

// Coordinates from OpenStreetMap carry its licence's attribution wherever the operator sees them:
// the geocoder chosen in the Settings tab is Nominatim.
function nominatimInUse() {
  return $("settings_env_geocoder_provider").value === "osm";
}

function showOsmAttribution() {
  setShown($("geocoder_attribution"), nominatimInUse());
}

// The tab shown again: a message of missing settings that a save has filled in since goes, or
// names what is still missing.
function geocoderTabShown() {
  showOsmAttribution();
  if (!geocoderProblem.settings || state.messages.sync !== geocoderProblem.text) return;
  withdrawGeocoderProblem();
  const missing = erpSettingsMissing();
  if (missing) reportGeocoderProblem(new MissingSettings(missing));
}

function erpItems(data) {
  const list = data && Array.isArray(data.data) ? data.data : [];
  return list.filter((x) => x && typeof x === "object").map((x) => ({ id: x.id, name: x.name }));
}

// Rebuilds the list under the filter; the label of the chosen item when the filter hid it (the
// choice is then cleared), else "".
function rebuildErpSelect(select, items, placeholder, filter) {
  const previous = select.value;
  const previousLabel = previous && select.selectedOptions[0] ? select.selectedOptions[0].textContent : "";
  const needle = trimmed(filter).toLowerCase();
  const options = [new Option(placeholder, "")];
  for (const item of items) {
    const label = (trimmed(item.name) || trimmed(item.id));
    if (!label) continue;
    if (needle && !label.toLowerCase().includes(needle)) continue;
    options.push(new Option(label, trimmed(item.id)));
  }
  select.replaceChildren(...options);
  if (options.some((o) => o.value === previous)) {
    select.value = previous;
    return "";
  }
  select.value = "";
  return previousLabel;
}

// A filter that hides the chosen city or street clears the choice where the operator sees it:
// the scope never widens silently.
function rebuildErpCities() {
  const lost = rebuildErpSelect($("erp_city"), state.erpCities.items, "-- без фильтра --", $("erp_city_search").value);
  if (lost) {
    resetErpStreets();
    setInfo("Фильтр скрыл населённый пункт «" + lost + "» — выбор снят", "sync");
  }
  updateGeocoderVisibility();
}

function rebuildErpStreets() {
  const lost = rebuildErpSelect($("erp_street"), state.erpStreets.items, "-- без фильтра по улице --", $("erp_street_search").value);
  if (lost) setInfo("Фильтр скрыл улицу «" + lost + "» — выбор снят", "sync");
  updateGeocoderVisibility();
}

// Another ERP: its cities and streets are read anew on the next look, and what the tab said of
// the ERP before no longer holds.
function dropErpLists() {
  withdrawGeocoderProblem();
  Object.assign(state.erpCities, { items: [], loaded: false });
  $("erp_city_search").value = "";
  $("erp_city").replaceChildren(new Option("-- выберите населённый пункт --", "", true, true));
  $("erp_city").options[0].disabled = true;
  resetErpStreets();
  updateGeocoderVisibility();
}

function resetErpStreets() {
  state.erpStreets.cityId = "";
  state.erpStreets.items = [];
  $("erp_street_search").value = "";
  $("erp_street").replaceChildren(new Option("-- выберите улицу --", "", true, true));
  $("erp_street").options[0].disabled = true;
}

async function loadErpCities() {
  const cities = state.erpCities;
  if (cities.loaded || cities.loading) return;
  cities.loading = true;
  try {
    const creds = erpCredentials();
    const data = await withLoading("Загружаем города из ERP...", () =>
      api("/api/admin/erp_cities", { method: "POST", body: { ...creds, limit: 1000 } }));
    withdrawGeocoderProblem();
    cities.items = erpItems(data);
    $("erp_city_search").value = "";
    rebuildErpCities();
    cities.loaded = true;
    resetErpStreets();
  } catch (err) {
    reportGeocoderProblem(err);
  } finally {
    cities.loading = false;
    updateGeocoderVisibility();
  }
}

async function loadErpStreets() {
  const streets = state.erpStreets;
  const cityId = trimmed($("erp_city").value);
  if (!state.erpCities.loaded || streets.loading || !cityId || streets.cityId === cityId) return;
  streets.loading = true;
  try {
    const creds = erpCredentials();
    const data = await withLoading("Загружаем улицы из ERP...", () =>
      api("/api/admin/erp_streets", { method: "POST", body: { ...creds, city_id: cityId, limit: 1000 } }));
    withdrawGeocoderProblem();
    if (trimmed($("erp_city").value) === cityId) {
      streets.cityId = cityId;
      streets.items = erpItems(data);
      $("erp_street_search").value = "";
      rebuildErpStreets();
    }
  } catch (err) {
    reportGeocoderProblem(err);
  } finally {
    streets.loading = false;
    updateGeocoderVisibility();
  }
}

function onErpCityChange() {
  $("erp_city_search").value = "";
  resetErpStreets();
  rebuildErpCities();
}

function updateGeocoderVisibility() {
  const loaded = state.erpCities.loaded;
  const cityId = trimmed($("erp_city").value);
  setShown($("erp_city_search_wrap"), loaded);
  setShown($("erp_street_label"), loaded && !!cityId);
  setShown($("erp_street_wrap"), loaded && !!cityId);
  setShown($("erp_street_search_wrap"), loaded && !!cityId && state.erpStreets.cityId === cityId);
  showBackfillScope();
}

// What a backfill started now covers; all the ERP's cities need a second, explicit yes.
function backfillScope() {
  const city = chosenLabel($("erp_city"));
  const street = chosenLabel($("erp_street"));
  if (!city) return { label: "все города ERP", wide: true };
  return { label: street ? city + ", " + street : city + " (все улицы)", wide: false };
}

function showBackfillScope() {
  const scope = backfillScope();
  $("btn_backfill_house_coords").textContent = "Заполнить координаты: " + scope.label;
  setShown($("backfill_confirm_wrap"), scope.wide);
  if (!scope.wide) $("backfill_confirm_all").checked = false;
  $("btn_backfill_house_coords").disabled = scope.wide && !$("backfill_confirm_all").checked;
}

/* ---------- Geocoder tab: backfill ---------- */

const BACKFILL_COUNTERS = [
  ["Получено домов из ERP: ", "houses_from_erp"],
  ["Записано координат: ", "ok"],
  ["Пропущено (уже есть координаты): ", "skip_has_coord"],
  ["Пропущено (нет абонентов): ", "skip_no_subscribers"],
  ["Нет полного адреса: ", "skip_no_addr"],
  ["Не удалось получить координаты по адресу: ", "geo_err"],
  ["Найдены приблизительно (не дом, не записаны): ", "geo_approx"],
  ["Ошибки записи в ERP: ", "edit_err"],
  ["Дубликаты (после объединения выборок): ", "dedup"],
  ["Из кэша: ", "from_cache"],
];

function backfillSummary(stats) {
  const s = stats && typeof stats === "object" ? stats : {};
  let line = BACKFILL_COUNTERS.map(([label, key]) => label + numberOr0(s[key])).join("; ");
  if (s.dry_run === true) line += "; пробный прогон (ERP не изменяли)";
  const warnings = Array.isArray(s.warnings) ? s.warnings.map(text).filter((w) => w !== "").map(russianText) : [];
  if (warnings.length) line += " (" + warnings.join("; ") + ")";
  return line;
}

function backfillBody(creds) {
  return {
    ...creds,
    limit: 1000,
    dry_run: false,
    with_polygon: $("backfill_with_polygon").checked,
    with_subscribers_only: $("backfill_with_subscribers_only").checked,
    sleep_ms: -1,
    ignore_saved_coordinates: $("backfill_ignore_saved").checked,
    geocode_country_prefix: "Россия",
    city_id: trimmed($("erp_city").value),
    street_id: trimmed($("erp_street").value),
  };
}

// The run's failure; counters the run reached before it stopped go with its text.
function backfillError(res, data) {
  const d = data && typeof data === "object" ? data : {};
  const tail = d.stats && typeof d.stats === "object" ? ". " + backfillSummary(d.stats) : "";
  for (const key of ["error", "message"]) {
    if (typeof d[key] === "string" && d[key] !== "") return new Error(russianText(d[key]) + tail);
  }
  return new Error("HTTP " + res.status);
}

// A stopped run keeps its counters on screen: the server's last ones, else the last progress seen.
function backfillStopped(stats) {
  const counts = stats ? backfillSummary(stats) : "";
  $("m_message").textContent = "Заполнение координат остановлено";
  setInfo("Заполнение координат остановлено" + (counts ? ". " + counts : ""), "sync");
}

// Live progress of a running backfill, read about once a second from the server's list of runs.
// The run shown is the newest one with this page's city and street.
function pickBackfillRun(runs, cityId, streetId) {
  const mine = (Array.isArray(runs) ? runs : []).filter((r) => r && trimmed(r.street_id) === streetId &&
    (streetId !== "" || trimmed(r.city_id) === cityId));
  return mine.reduce((best, r) => (!best || Number(r.id) > Number(best.id) ? r : best), null);
}

function backfillProgressLines(run) {
  const s = run.stats || {};
  const n = (...keys) => keys.reduce((sum, k) => sum + numberOr0(s[k]), 0);
  const counts = "Получено домов: " + n("houses_from_erp") + " · Записано: " + n("ok") +
    " · Пропущено: " + n("skip_has_coord", "skip_no_subscribers", "skip_no_addr", "dedup") +
    " · Не удалось: " + n("geo_err", "edit_err") +
    " · Приблизительно: " + n("geo_approx") + " · Из кэша: " + n("from_cache");
  const current = run.current ? trimmed(run.current.full_name) || "здание " + trimmed(run.current.building_id) : "";
  const waiting = typeof run.waiting === "string" ? run.waiting : "";
  return { counts, current, waiting };
}

function showBackfillProgress(run) {
  const box = $("loading_progress");
  if (!run) return;
  const { counts, current, waiting } = backfillProgressLines(run);
  const children = [el("div", { textContent: counts })];
  if (current) children.push(el("div", { className: "current", textContent: "Сейчас: " + current }));
  if (waiting) children.push(el("div", { className: "waiting", textContent: waiting }));
  box.replaceChildren(...children);
}

// `seen` is told of every progress shown.
function watchBackfillProgress(cityId, streetId, seen) {
  const stop = every(1000, async (active) => {
    const data = await api("/api/admin/backfill_progress");
    const run = pickBackfillRun(data && data.runs, cityId, streetId);
    if (active() && run) {
      showBackfillProgress(run);
      seen(run);
    }
  });
  return () => {
    stop();
    $("loading_progress").replaceChildren();
  };
}

async function runBackfill() {
  if (state.push.running) return;
  let body;
  try {
    body = backfillBody(erpCredentials());
    if (backfillScope().wide && !$("backfill_confirm_all").checked) throw new Error("Подтвердите обработку всех городов ERP");
  } catch (err) {
    reportGeocoderProblem(err);
    return;
  }
  const controller = new AbortController();
  const cancel = () => controller.abort();
  showLoading("Заполняем координаты домов…");
  $("loading_cancel_wrap").hidden = false;
  $("btn_loading_cancel").addEventListener("click", cancel);
  let lastRun = null;
  const stopWatching = watchBackfillProgress(body.city_id, body.street_id, (run) => { lastRun = run; });
  try {
    const { res, data } = await request("/api/admin/backfill_erp_coords", { method: "POST", body, signal: controller.signal });
    if (!res.ok) throw backfillError(res, data);
    if (data && data.status === "cancelled") {
      backfillStopped(data.stats);
    } else {
      setInfo(backfillSummary(data && data.stats), "sync");
      $("m_message").textContent = "Заполнение координат завершено";
    }
  } catch (err) {
    if (controller.signal.aborted) backfillStopped(lastRun && lastRun.stats);
    else reportGeocoderProblem(err);
  } finally {
    stopWatching();
    $("loading_cancel_wrap").hidden = true;
    $("btn_loading_cancel").removeEventListener("click", cancel);
    hideLoading();
    writeRunEnded();
  }
}

function wireGeocoder() {
  for (const event of ["focus", "pointerdown"]) {
    on("erp_city", event, loadErpCities);
    on("erp_street", event, loadErpStreets);
  }
  on("erp_city", "change", onErpCityChange);
  on("erp_street", "change", updateGeocoderVisibility);
  on("erp_city_search", "input", debounce(rebuildErpCities, 150));
  on("erp_street_search", "input", debounce(rebuildErpStreets, 150));
  on("backfill_confirm_all", "change", showBackfillScope);
  on("btn_backfill_house_coords", "click", runBackfill);
  on("settings_env_geocoder_provider", "change", showOsmAttribution);
}
