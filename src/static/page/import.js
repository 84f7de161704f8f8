// The Импорт tab: region, settlement, street and house lists from the open region file, a
// downloaded region activated once the choice settles, and the CSV export with its progress.

const regionCollator = new Intl.Collator("ru", { numeric: true });

/* ---------- Import tab: the open region file ---------- */

// The server's name of the region file open when the tab's lists were read ("X-Region-Opened";
// null before the first answer, "" while none is open). Object ids belong to one file: when
// another is opened (an activation, an update that replaced it, a restart) every choice made
// in the old one goes.
const openRegion = { tag: null };

function regionTagOf(res) {
  return res.status === 503 ? "" : res.headers.get("X-Region-Opened");
}

// Takes the tag an answer carries; false (after clearing the tab) when it names another file
// than the tab's choices were made in. The region list is read again unless the answer is
// that list's own (`listed`).
function sameRegionFile(res, listed = false) {
  const tag = regionTagOf(res);
  if (tag === null) return true;
  if (openRegion.tag === null || openRegion.tag === tag) {
    openRegion.tag = tag;
    return true;
  }
  openRegion.tag = tag;
  clearImportChoices();
  if (!listed) loadRegionList().catch((err) => reportError(err, "import"));
  return false;
}

const REGION_FILE_CHANGED = "Открытый файл региона сменился: выбор населённого пункта, улицы и дома сброшен, " +
  "выберите их заново";

function clearImportChoices() {
  const had = ["city", "street", "house"].some((kind) => $(kind).options.length > 1);
  for (const kind of ["city", "street", "house"]) {
    resetSelect($(kind));
    $(kind + "_note").textContent = "";
    setShown($(kind + "_note"), false);
  }
  // Answers still on their way belong to the old file.
  cityRequest();
  streetRequest();
  houseRequest();
  // Whatever the line said was about the old file.
  if (had) setWarning(REGION_FILE_CHANGED, "import");
  else setInfo("", "import");
  updateVisibility();
}

// Asks which file is open (the tab was shown again: a restart or another window may have
// changed it).
async function checkRegionFile() {
  try {
    const { res } = await request("/api/get_region", { cache: "no-store" });
    sameRegionFile(res);
  } catch (e) { /* no server: the next answer tells */ }
}

async function fetchDatabaseRegions() {
  const { res, data } = await request("/api/get_region");
  sameRegionFile(res, true);
  if (res.status === 503) return [];
  if (!res.ok) throw new Error(errorText(data, "Ошибка загрузки регионов"));
  if (!Array.isArray(data)) throw new Error("Некорректный формат ответа /api/get_region");
  return data;
}

async function fetchDownloadedRegions() {
  try {
    const { res, data } = await request("/api/distribution/regions");
    return res.ok && Array.isArray(data) ? data : [];
  } catch (e) {
    return [];
  }
}

// Kinds of region written after the name, as people write them: "Ярославская обл", "Пермский
// край", but "Респ Адыгея", "г Москва".
const REGION_KINDS_AFTER_NAME = new Set(["обл", "обл.", "область", "край", "АО", "Аобл", "а.обл.", "а.окр."]);

function regionFileName(r) {
  const name = text(r.name).trim(), kind = text(r.typename).trim();
  return (REGION_KINDS_AFTER_NAME.has(kind) ? name + " " + kind : kind + " " + name).trim();
}

// A region is shown by one name on every tab: the catalogue's when it lists the region, else
// the file's own in the same form.
function regionLabels(dbRegions, remoteRegions) {
  const catalogueNames = new Map();
  for (const r of remoteRegions) {
    const code = trimmed(r && r.region_code);
    if (code && trimmed(r.region_name)) catalogueNames.set(code, trimmed(r.region_name));
  }
  const labels = new Map();
  const supplemental = new Set();
  for (const r of dbRegions) {
    const code = trimmed(r && r.regioncode);
    if (!code) continue;
    labels.set(code, catalogueNames.get(code) || regionFileName(r) || code);
  }
  for (const r of remoteRegions) {
    const code = trimmed(r && r.region_code);
    if (!code || !r.local_downloaded || r.local_active || labels.has(code)) continue;
    labels.set(code, catalogueNames.get(code) || code);
    supplemental.add(code);
  }
  return { labels, supplemental };
}

async function loadRegionList() {
  await withLoading("Обновляем список регионов...", async () => {
    // Both lists are asked for at once; the downloaded ones never fail.
    const [dbRegions, remote] = await Promise.all([fetchDatabaseRegions(), fetchDownloadedRegions()]);
    const { labels, supplemental } = regionLabels(dbRegions, remote);
    state.supplemental = supplemental;
    for (const [code, label] of labels) if (!state.regionNames.has(code)) state.regionNames.set(code, label);
    const codes = [...labels.keys()].sort(regionCollator.compare);
    fillSelect($("region"), codes.map((code) => ({ value: code, label: state.regionNames.get(code) })));
    // The only region there is needs no choosing.
    if (codes.length === 1 && !$("region").value) {
      $("region").value = codes[0];
      onRegionChange();
    }
  });
}

async function activateRegion(code) {
  await withLoading("Переключаем базу на регион " + code + "...", () =>
    api("/api/database/activate", { method: "POST", body: { region_code: code } }));
  await loadRegionList();
  $("region").value = code;
}

// Arrow keys over the closed list change the region at every step: a downloaded region is
// activated only once the choice has rested this long.
const REGION_SETTLE_MS = 700;

async function activateSettledRegion() {
  const code = $("region").value;
  if (!code || code !== state.regionPending) return;
  try {
    await activateRegion(code);
    setInfo("Открыт регион: " + (state.regionNames.get(code) || code), "import");
  } catch (err) {
    updateModal("Ошибка переключения базы: " + err.message, "import");
    $("region").value = "";
  } finally {
    if (state.regionPending === code) state.regionPending = "";
  }
  regionChosen();
}

const activateLater = debounce(activateSettledRegion, REGION_SETTLE_MS);

function regionChosen() {
  updateVisibility();
  if ($("region").value && !state.regionPending && trimmed($("city_search").value).length >= 2) searchCities();
}

function onRegionChange() {
  resetSelect($("city"));
  resetSelect($("street"));
  resetSelect($("house"));
  const code = $("region").value;
  state.regionPending = code && state.supplemental.has(code) ? code : "";
  if (state.regionPending) activateLater();
  regionChosen();
}

/* ---------- Import tab: settlement, street, house ---------- */

function joinLabel(...parts) {
  return parts.map(text).join(" ").trim();
}

// The number of items an answer holds at most, and what the page says when a list is cut there.
const LIST_LIMITS = {
  city: { limit: 200, note: (n) => "первые " + n + " населённых пунктов — уточните название" },
  street: { limit: 200, note: (n) => "первые " + n + " улиц — уточните название" },
  house: { limit: 1000, note: (n) => "показаны первые " + n + " домов — уточните номер" },
};

// What a list's search answered for: its region, settlement, street and search text.
function listContext(kind) {
  const parents = { city: ["region"], street: ["region", "city"], house: ["region", "city", "street"] }[kind];
  return [...parents.map((id) => $(id).value), trimmed($(kind + "_search").value)].join("|");
}

// "ничего не найдено" holds as long as the search it answered stays as it was.
function showListNote(kind, count) {
  const { limit, note } = LIST_LIMITS[kind];
  const box = $(kind + "_note");
  box.textContent = count >= limit ? note(count) : count === 0 ? "ничего не найдено" : "";
  box.dataset.context = count === 0 ? listContext(kind) : "";
  setShown(box, box.textContent !== "");
}

// Text and numbers compared as people read house numbers: "2" < "2/3" < "10" < "19/1" < "20".
function compareAsRead(a, b) {
  const parts = (s) => text(s).trim().toLowerCase().match(/\d+|\D+/g) || [];
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const na = /^\d/.test(pa[i]);
    const nb = /^\d/.test(pb[i]);
    if (na && nb && Number(pa[i]) !== Number(pb[i])) return Number(pa[i]) - Number(pb[i]);
    if (na !== nb) return na ? -1 : 1;
    if (pa[i] !== pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return pa.length - pb.length;
}

// Houses by number, then корпус, then строение, each as people read it.
function compareHouses(a, b) {
  return compareAsRead(a.housenum, b.housenum) || compareAsRead(a.house_add_num_1, b.house_add_num_1) ||
    compareAsRead(a.house_add_num_2, b.house_add_num_2);
}

// Fills the list, its items in `order` when one is given; the number of items when the answer
// was applied, else null.
async function searchList(path, params, fallback, select, toItem, isLatest, kind, order) {
  let count = null;
  try {
    const { res, data } = await request(path + "?" + query(params));
    if (!isLatest()) return null;
    if (!sameRegionFile(res)) return null;
    if (!res.ok) throw new Error(errorText(data, fallback));
    if (!Array.isArray(data)) throw new Error("Некорректный формат ответа " + path);
    if (order) data.sort(order);
    fillSelect(select, data.map(toItem));
    showListNote(kind, data.length);
    count = data.length;
  } catch (err) {
    if (isLatest()) reportError(err);
  }
  updateVisibility();
  return count;
}

const cityRequest = latestOnly();
async function searchCities() {
  const region = $("region").value;
  const name = trimmed($("city_search").value);
  if (!region || name.length < 2 || state.regionPending) return;
  const count = await searchList("/api/search_city", { region_code: region, city_name: name }, "Ошибка /api/search_city",
    $("city"), (c) => ({ value: text(c.city_object_id), label: joinLabel(c.city_type_name, c.city_name) }),
    cityRequest(), "city");
  // A single match is the settlement meant.
  if (count === 1 && $("city").value !== $("city").options[1].value) {
    $("city").selectedIndex = 1;
    onCityChange();
  }
}

const streetRequest = latestOnly();
async function searchStreets() {
  const region = $("region").value;
  const city = $("city").value;
  const name = trimmed($("street_search").value);
  if (!region || !city || name.length < 2) return;
  const count = await searchList("/api/search_street", { region_code: region, city_object_id: city, street_name: name },
    "Ошибка /api/search_street", $("street"),
    (s) => ({ value: text(s.street_object_id), label: joinLabel(s.street_type_name, s.street_name) }),
    streetRequest(), "street");
  // A single match is the street meant.
  if (count === 1 && $("street").value !== $("street").options[1].value) {
    $("street").selectedIndex = 1;
    onStreetChange();
  }
}

function houseLabel(h) {
  let label = "д. " + (trimmed(h.housenum) || "?");
  if (trimmed(h.house_add_num_1)) label += ", корп. " + trimmed(h.house_add_num_1);
  if (trimmed(h.house_add_num_2)) label += ", стр. " + trimmed(h.house_add_num_2);
  return label;
}

function houseItem(h) {
  return {
    value: text(h.house_object_guid) || text(h.house_object_id),
    label: houseLabel(h),
    data: { housenum: text(h.housenum), add1: text(h.house_add_num_1), add2: text(h.house_add_num_2) },
  };
}

const houseRequest = latestOnly();
async function loadHouses() {
  const region = $("region").value;
  const city = $("city").value;
  const street = $("street").value;
  if (!region || !city || !street) return;
  const params = { region_code: region, city_object_id: city, street_object_id: street };
  const num = trimmed($("house_search").value);
  if (num) params.house_num = num;
  await searchList("/api/search_house", params, "Ошибка /api/search_house", $("house"), houseItem, houseRequest(), "house",
    compareHouses);
}

function onCityChange() {
  resetSelect($("street"));
  resetSelect($("house"));
  updateVisibility();
  if (trimmed($("street_search").value).length >= 2) searchStreets();
}

function onStreetChange() {
  resetSelect($("house"));
  loadHouses();
  updateVisibility();
}

/* ---------- Import tab: visibility ---------- */

function updateVisibility() {
  const region = $("region"), city = $("city"), street = $("street"), house = $("house");
  if (!region.value) {
    resetSelect(city);
    resetSelect(street);
  } else if (!city.value) {
    resetSelect(street);
  }
  if (!street.value) resetSelect(house);
  for (const [kind, list] of [["city", city], ["street", street], ["house", house]]) {
    const box = $(kind + "_note");
    if (list.options.length <= 1 && box.dataset.context !== listContext(kind)) setShown(box, false);
  }

  setShown($("city_group"), !!region.value && !state.regionPending);
  setShown(city, city.options.length > 1);
  setShown($("street_group"), !!city.value);
  setShown(street, street.options.length > 1);
  setShown($("house_group"), !!street.value);
  setShown(house, house.options.length > 1);

  const hasStreet = !!street.value;
  for (const id of ["csv_coordinates", "with_coordinates"]) {
    $(id).disabled = !hasStreet;
    if (!hasStreet) $(id).checked = false;
  }
  if (!hasStreet) $("with_polygon").checked = false;
  if (!$("csv_coordinates").checked) $("csv_ignore_saved").checked = false;
  setShown($("csv_ignore_saved_wrap"), $("csv_coordinates").checked);
  $("with_polygon").disabled = !(hasStreet && $("with_coordinates").checked);
  if (state.push.running) {
    $("with_coordinates").disabled = true;
    $("with_polygon").disabled = true;
  }
}

/* ---------- Import tab: CSV ---------- */

function setCsvVersion(v) {
  const version = trimmed(v) === "3.19" ? "3.19" : "3.17";
  $("version").value = version;
  for (const pill of document.querySelectorAll(".pill")) {
    pill.setAttribute("aria-pressed", String(pill.dataset.version === version));
  }
}

function csvParams() {
  const region = $("region").value, city = $("city").value, street = $("street").value, house = $("house").value;
  if (!region || !city) throw new Error("Выберите регион и населённый пункт");
  if (house && !street) throw new Error("Для одного дома выберите улицу");
  // Every house of the settlement: those on a planning structure ("мкр Лесной") too, as the push.
  const params = { region_code: region, city_object_id: city, version: $("version").value };
  if (street) {
    params.street_object_id = street;
    if ($("csv_coordinates").checked) params.with_coordinates = "1";
    if (params.with_coordinates && $("csv_ignore_saved").checked) params.ignore_saved_coordinates = "1";
  }
  if (house) params.house_object_guid = house;
  return params;
}

// The name the server gives the file (layout, what it holds, its local time), from
// Content-Disposition: the UTF-8 filename*, else the ASCII filename.
function serverFileName(res) {
  const header = res.headers.get("Content-Disposition") || "";
  const utf8 = /filename\*=UTF-8''([^;\s]+)/i.exec(header);
  if (utf8) {
    try {
      return decodeURIComponent(utf8[1]);
    } catch (e) { /* a malformed one: the ASCII name */ }
  }
  const match = /filename="((?:[^"\\]|\\.)*)"/.exec(header);
  return match ? match[1].replace(/\\(.)/g, "$1") : "addresses.csv";
}

// The houses the server left out of the file, and why, from its answer.
function leftOutOf(res) {
  const count = (name) => Number(res.headers.get(name)) || 0;
  return { sameAddress: count("X-Rows-Left-Out-Same-Address"), incomplete: count("X-Rows-Left-Out-Incomplete") };
}

function leftOutText(left) {
  const parts = [];
  if (left.sameAddress) {
    parts.push(left.sameAddress + " — их адрес в файле совпал бы с адресом другого дома ГАР (одинаковые " +
      "населённый пункт, улица и номер); ERP не различил бы их");
  }
  if (left.incomplete) parts.push(left.incomplete + " — без населённого пункта или номера дома");
  return parts.length ? "не выгружено домов: " + parts.join("; ") : "";
}

// Counts the records of a CSV as it arrives (a quoted cell may hold separators and line
// breaks) and those whose last cell is empty: with coordinates, the houses not found.
function csvTally(separator = ";") {
  const t = { records: 0, empty: 0, quoted: false, filled: false, lastFilled: false };
  t.add = (chunk) => {
    for (const ch of chunk) {
      if (ch === '"') {
        t.quoted = !t.quoted;
        t.filled = t.lastFilled = true;
      } else if (t.quoted) {
        t.lastFilled = true;
      } else if (ch === "\n") {
        if (t.filled) {
          t.records++;
          if (t.records > 1 && !t.lastFilled) t.empty++;
        }
        t.filled = t.lastFilled = false;
      } else if (ch === separator) {
        t.filled = true;
        t.lastFilled = false;
      } else if (ch !== "\r" && ch !== "\uFEFF") {
        t.filled = t.lastFilled = true;
      }
    }
  };
  t.rows = () => Math.max(0, t.records - 1);
  return t;
}

function saveFile(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// Reads the export as it arrives, showing rows done of the server's X-Row-Count and, with
// coordinates, how many were not found so far.
async function readExport(res, withCoords) {
  const total = Number(res.headers.get("X-Row-Count"));
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const tally = csvTally();
  const chunks = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    tally.add(decoder.decode(value, { stream: true }));
    let line = "Строк: " + tally.rows() + (isFinite(total) && total > 0 ? " из " + total : "");
    if (withCoords) line += " · координаты не найдены: " + tally.empty;
    $("loading_progress").textContent = line;
  }
  return { blob: new Blob(chunks, { type: "text/csv" }), rows: tally.rows(), notFound: tally.empty };
}

async function fetchExport(params, signal) {
  let res;
  try {
    res = await fetch("/api/get_addr?" + query(params), { headers: { "Content-Type": "application/json" }, signal });
  } catch (e) {
    if (signal.aborted) throw e;
    throw new Error(NO_SERVER);
  }
  if (!res.ok) {
    let data = null;
    try { data = await res.json(); } catch (e) {}
    throw new Error(errorText(data, "HTTP " + res.status));
  }
  const sameFile = sameRegionFile(res);
  return { name: serverFileName(res), left: leftOutOf(res), sameFile,
    ...(await readExport(res, params.with_coordinates === "1")) };
}

// Отмена ends the request, and with it the server's geocoding of the export.
async function exportCsv() {
  let params;
  try {
    params = csvParams();
  } catch (err) {
    reportError(err, "import");
    return;
  }
  const controller = new AbortController();
  const cancel = () => controller.abort();
  showLoading(params.house_object_guid ? "Формируем CSV для одного дома…" : "Формируем CSV файл...");
  $("loading_cancel_wrap").hidden = false;
  $("btn_loading_cancel").addEventListener("click", cancel);
  try {
    const file = await fetchExport(params, controller.signal);
    const left = leftOutText(file.left);
    if (!file.sameFile) {
      // The choice was made in another region file: its ids name nothing, or something else, here.
      setWarning(REGION_FILE_CHANGED + ". Файл не сохранён", "import");
    } else if (file.rows === 0) {
      setWarning("Внимание: выгрузка пуста (0 строк), файл не сохранён: в открытом регионе нет домов по выбранному " +
        "фильтру" + (left ? "; " + left : ""), "import");
    } else {
      saveFile(file.blob, file.name);
      let line = "Файл " + file.name + " сохранён в папку загрузок, строк: " + file.rows;
      if (params.with_coordinates === "1") line += ", координаты не найдены: " + file.notFound;
      if (left) line += "; " + left;
      setInfo(line, "import");
    }
  } catch (err) {
    if (controller.signal.aborted) setInfo("Выгрузка CSV отменена", "import");
    else reportError(err, "import");
  } finally {
    $("loading_cancel_wrap").hidden = true;
    $("btn_loading_cancel").removeEventListener("click", cancel);
    $("loading_progress").replaceChildren();
    hideLoading();
  }
}

// A warning in the tab's message line, shown as the errors are.
function setWarning(message, tab) {
  setInfo(message, tab);
  if (state.tab === tab) $("sync_info").classList.add("error");
}

function wireImport() {
  // Each time the tab is shown again (by click or key), whichever way the view was switched.
  let shown = $("view_import").classList.contains("active");
  new MutationObserver(() => {
    const now = $("view_import").classList.contains("active");
    if (now && !shown) checkRegionFile();
    shown = now;
  }).observe($("view_import"), { attributes: true, attributeFilter: ["class"] });
  on("region", "change", onRegionChange);
  on("city_search", "input", debounce(searchCities, 500));
  on("city", "change", onCityChange);
  on("street_search", "input", debounce(searchStreets, 500));
  on("street", "change", onStreetChange);
  on("house_search", "input", debounce(loadHouses, 300));
  on("house", "change", updateVisibility);
  on("with_coordinates", "change", updateVisibility);
  on("csv_coordinates", "change", updateVisibility);
  for (const pill of document.querySelectorAll(".pill")) {
    pill.addEventListener("click", () => setCsvVersion(pill.dataset.version));
  }
  on("btn_export_csv", "click", exportCsv);
  on("btn_open_erp_modal", "click", openErpModal);
}
