// The ERP dialog: what a push writes and where, the push in batches with live counters, the
// operator's notes of its rows, Stop, a push of the same key still running on the server
// (started before the page was reloaded), which the dialog follows and can stop, and a push run
// of the journal continued where it ended (Продолжить on the Журнал tab).

let modalOpener = null;

// The ERP address and key each push was started with, by the ERP's host, for this page's life
// only: Продолжить of a run offers the address and key that run wrote with when the saved
// settings name another ERP.
const erpUsed = new Map();

// The host the dialog writes to, from its address field; "" when it names none.
function dialogErpHost() {
  try {
    return new URL(trimmed($("erp_url").value)).host;
  } catch (e) {
    return "";
  }
}

function showErpTarget() {
  const box = $("erp_target");
  const host = dialogErpHost();
  if (host) box.replaceChildren("Запись в ERP: ", el("b", { textContent: host }));
  else box.textContent = trimmed($("erp_url").value) ? "Адрес API ERP не распознан" : "Адрес API ERP не задан";
}

// What a push started now writes: its filters, a one-line description and whether it is wider
// than one street (which needs a second, explicit yes).
function pushScope() {
  const region = $("region"), city = $("city"), street = $("street"), house = $("house");
  const scope = {
    params: { region_code: region.value, city_object_id: city.value, street_object_id: street.value },
    region: chosenLabel(region),
    city: city.value ? chosenLabel(city) : "весь регион",
    street: street.value ? chosenLabel(street) : city.value ? "весь населённый пункт" : "",
    house: house.value ? chosenLabel(house) : "",
  };
  scope.wide = !!region.value && !street.value && !house.value;
  scope.wideName = city.value ? "весь населённый пункт" : "весь регион";
  return scope;
}

// The same for a journal run continued: its region, settlement and street, whatever the import
// filter shows; the server takes them from the run too.
function runPushScope(run) {
  const s = run.scope && typeof run.scope === "object" ? run.scope : {};
  const city = s.level === "region" ? "" : trimmed(s.city_object_id);
  const street = s.level === "street" ? trimmed(s.street_object_id) : "";
  const code = trimmed(run.region_code);
  const option = [...$("region").options].find((o) => o.value === code && code !== "");
  const scope = {
    params: { region_code: code, city_object_id: city, street_object_id: street },
    region: option ? trimmed(option.textContent) : code,
    city: city ? trimmed(s.city_name) || city : "весь регион",
    street: street ? trimmed(s.street_name) || street : city ? "весь населённый пункт" : "",
    house: "",
  };
  scope.wide = !!code && !street;
  scope.wideName = city ? "весь населённый пункт" : "весь регион";
  return scope;
}

// What the dialog writes now: the scope of the run it continues, else the import filter's.
function dialogScope() {
  return state.push.resume ? runPushScope(state.push.resume) : pushScope();
}

function houseCountText(n) {
  const mod10 = n % 10, mod100 = n % 100;
  const word = mod10 === 1 && mod100 !== 11 ? "дом" : mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14) ? "дома" : "домов";
  return n + " " + word;
}

// Whether a push writes coordinates and what becomes of a point the ERP already has.
function coordinatesScopeText() {
  if (!$("with_coordinates").checked) return "Координаты: не записываются";
  return $("erp_overwrite_coords").checked ? "Координаты: записываются, уже заданные в ERP перезаписываются"
    : "Координаты: записываются, уже заданные в ERP сохраняются";
}

// The overwrite option exists only for a push with coordinates; without them it is unticked, so
// it never carries over to a later push with coordinates.
function updateCoordinateOptions() {
  const withCoordinates = $("with_coordinates").checked;
  const overwrite = $("erp_overwrite_coords");
  if (!withCoordinates) overwrite.checked = false;
  overwrite.disabled = state.push.running || !!state.push.resume;
  setShown($("erp_overwrite_wrap"), withCoordinates);
  const ignoreSaved = $("erp_ignore_saved");
  if (!withCoordinates) ignoreSaved.checked = false;
  ignoreSaved.disabled = state.push.running;
  setShown($("erp_ignore_saved_wrap"), withCoordinates);
  setShown($("erp_attribution"), withCoordinates && nominatimInUse());
  $("erp_scope_coords").textContent = coordinatesScopeText();
}

// Every opening, and every end of a push (a run or a Stop), starts the options afresh: nothing
// ticked for one push carries over to the next, and a scope wider than a street is confirmed
// anew. A continued run shows its own options again.
function resetPushOptions() {
  for (const id of ["with_coordinates", "with_polygon", "erp_overwrite_coords", "erp_ignore_saved", "erp_confirm_wide"]) {
    $(id).checked = false;
  }
  updateVisibility();
  applyResumeOptions();
  updateCoordinateOptions();
  updateStartButton();
}

// A continued run keeps the options it was started with (the server takes them from the run):
// the dialog shows them and they cannot be changed.
function applyResumeOptions() {
  const run = state.push.resume;
  if (!run) return;
  const o = run.options && typeof run.options === "object" ? run.options : {};
  $("with_coordinates").checked = o.with_coordinates === true;
  $("with_polygon").checked = o.with_polygon === true;
  $("erp_overwrite_coords").checked = o.with_coordinates === true && o.overwrite_coordinates === true;
  $("with_coordinates").disabled = true;
  $("with_polygon").disabled = true;
}

// Enters the dialog's mode for a journal run (null: a push of the import filter), its options
// afresh.
function setResumeRun(run) {
  state.push.resume = run;
  $("erp_modal_title").textContent = run ? "Продолжение загрузки в ERP" : "Загрузка в ERP";
  $("btn_start_sync").textContent = run ? "Продолжить" : "Загрузить";
  resetPushOptions();
}

// Host names as the journal and the URL parser write them: lower case, without the scheme's own port.
function sameErpHostKey(host) {
  return trimmed(host).toLowerCase().replace(/:(80|443)$/, "");
}

function sameErpHost(a, b) {
  return sameErpHostKey(a) === sameErpHostKey(b);
}

// Ask the geocoder again for every house of this push, not the answers kept on this computer.
function ignoreSavedCoordinates() {
  return $("with_coordinates").checked && $("erp_ignore_saved").checked;
}

function overwriteCoordinates() {
  return $("with_coordinates").checked && $("erp_overwrite_coords").checked;
}

const scopeShown = latestOnly();

async function showPushScope() {
  const current = scopeShown();
  const scope = dialogScope();
  const run = state.push.resume;
  const box = $("erp_scope");
  $("erp_confirm_wide").checked = false;
  setShown($("erp_confirm_wrap"), false);
  updateCoordinateOptions();
  setShown($("erp_scope_box"), !!scope.region);
  if (!scope.region) {
    box.textContent = "";
    updateStartButton();
    return;
  }
  const where = ["Регион: " + scope.region, "населённый пункт: " + scope.city];
  if (scope.street) where.push("улица: " + scope.street);
  if (scope.house) where.push("дом: " + scope.house);
  const count = el("span", { className: "count", textContent: "Домов: …" });
  box.replaceChildren(el("div", { textContent: "Будет записано: " + where.join(", ") }), count);
  if (run) {
    const host = trimmed(run.erp_host);
    box.prepend(el("div", { textContent: "Продолжается запуск №" + run.id + (host ? " в ERP " + host : "") +
      ": дома, уже записанные в нём, пропускаются" }));
  }
  updateStartButton();
  if (scope.house) {
    count.textContent = "Домов: 1";
    return;
  }
  let confirmText = "Да, записать " + scope.wideName;
  try {
    const data = await api("/api/push_count?" + query(scope.params));
    const n = numberOr0(data && data.count);
    if (!current()) return;
    count.textContent = "Домов: " + n;
    confirmText += " (" + houseCountText(n) + ")";
  } catch (err) {
    if (!current()) return;
    count.textContent = "Число домов неизвестно: " + err.message;
  }
  $("erp_confirm_text").textContent = confirmText;
  setShown($("erp_confirm_wrap"), scope.wide);
  updateStartButton();
}

function updateStartButton() {
  const c = state.push;
  $("btn_start_sync").disabled = c.running || (dialogScope().wide && !$("erp_confirm_wide").checked);
}

// The dialog for the import filter (Загрузить в ERP).
function openErpModal() {
  showErpModal(null);
}

// The dialog for a push run of the journal that ended early: Продолжить writes the rest of it.
function openResumeModal(run) {
  showErpModal(run);
}

// The ERP the dialog names when it opens: the saved settings' one; for a continued run that wrote
// to another ERP, the address and key this page pushed to that ERP with, if it did.
function dialogErpFields(run) {
  const saved = { url: text(state.env.erp_url), key: text(state.env.erp_key) };
  const host = run ? trimmed(run.erp_host) : "";
  if (!host) return saved;
  let savedHost = "";
  try { savedHost = new URL(trimmed(saved.url)).host; } catch (e) {}
  if (savedHost && sameErpHost(savedHost, host)) return saved;
  return erpUsed.get(sameErpHostKey(host)) || saved;
}

// Puts the ERP fields back to what the dialog names by itself: an address or key typed into it
// is not kept past its closing.
function resetErpFields(run) {
  const { url, key } = dialogErpFields(run);
  $("erp_url").value = url;
  $("erp_key").value = key;
  showErpTarget();
}

function showErpModal(run) {
  modalOpener = document.activeElement;
  $("erp_modal").hidden = false;
  if (!state.push.running) resetErpFields(run);
  showErpTarget();
  if (!state.push.running) {
    // A new scope starts clean: the counts, notes and messages of an earlier push belong to
    // another one, and every option is asked for anew.
    setShown($("stats_panel"), false);
    showNotes([]);
    $("m_message").textContent = WAITING;
    setResumeRun(run);
    recheckPushMissing();
    $("erp_modal_hint").textContent = run ? "Продолжение запуска №" + run.id + ", пакетами по 1000 записей"
      : $("house").value ? "Будет загружен один выбранный дом из фильтра" : "Загрузка пакетами по 1000 записей";
    showPushScope();
    findEarlierPush();
  }
  $("erp_url").focus();
}

function closeErpModal() {
  if (state.push.running) return;
  $("erp_modal").hidden = true;
  resetErpFields(null);
  recheckPushMissing();
  if (modalOpener && modalOpener.focus) modalOpener.focus();
}

// While the dialog is open, Escape closes it and Tab stays inside it.
function onModalKey(event) {
  if ($("erp_modal").hidden) return;
  if (event.key === "Escape") {
    closeErpModal();
    return;
  }
  if (event.key !== "Tab") return;
  const focusable = [...$("erp_modal").querySelectorAll("input, button")].filter((x) => !x.disabled && x.offsetParent !== null);
  const first = focusable[0], last = focusable[focusable.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

function setCounters(processed, added, exists, errors, skippedDone = 0) {
  Object.assign(state.push, { processed, added, exists, errors, skippedDone });
}

const NOTES_SHOWN = 5;

// The notes of a batch ("address: note"), as many as the answer gives, each one a text.
function batchNotes(stats) {
  const notes = stats && Array.isArray(stats.notes) ? stats.notes : [];
  return notes.filter((n) => typeof n === "string" && trimmed(n) !== "").map((n) => russianText(trimmed(n)));
}

// The last few notes under the counters; none hides the list.
function showNotes(notes) {
  state.push.notes = notes.slice(-NOTES_SHOWN);
  $("m_notes").replaceChildren(...state.push.notes.map((n) => el("li", { textContent: n })));
  setShown($("m_notes"), state.push.notes.length > 0);
}

const WAITING = "Ожидание запуска…";

// What a push started now still lacks, named exactly ("Укажите ключ API ERP"); "" when nothing.
function pushMissingText(scope) {
  const fields = [];
  if (!trimmed($("erp_url").value)) fields.push("адрес API ERP");
  if (!trimmed($("erp_key").value)) fields.push("ключ API ERP");
  const parts = [];
  if (fields.length) parts.push("укажите " + fields.join(" и "));
  if (!scope.params.region_code) parts.push("выберите регион");
  const line = parts.join(", ");
  return line ? line[0].toUpperCase() + line.slice(1) : "";
}

class MissingForPush extends Error {}

// The message of what a push lacked, while it is shown ({tab, text}; null when none): it follows
// the fields and the filter, and goes once nothing is missing.
let pushMissing = null;

function recheckPushMissing() {
  if (!pushMissing || state.push.running) return;
  const { tab, text: shown } = pushMissing;
  const still = pushMissingText(dialogScope());
  const line = still ? "Ошибка: " + still : "";
  if ($("m_message").textContent === shown) $("m_message").textContent = line || WAITING;
  if (state.messages[tab] === shown) setInfo(line, tab);
  pushMissing = line ? { tab, text: line } : null;
}

function pushCommon(scope) {
  const missing = pushMissingText(scope);
  if (missing) throw new MissingForPush(missing);
  return {
    erp_url: trimmed($("erp_url").value),
    erp_key: trimmed($("erp_key").value),
    region_code: scope.params.region_code,
  };
}

// The operator's words for a row's status.
function rowStatusText(status) {
  const s = trimmed(status);
  const known = { Added: "Добавлен", Exists: "Уже есть в ERP", Unknown: "ERP не сообщил, добавлен ли дом",
    "Skipped (empty city or house number)": "Пропущен: нет населённого пункта или номера дома" };
  if (known[s]) return known[s];
  if (s.startsWith("Error: ")) return "Ошибка: " + russianText(rowFailureText(s.slice(7)));
  return russianText(s) || "готово";
}

// The step of a row's write that failed, as the writer names it ("City fail (ERP недоступен: …)").
const ROW_FAILURES = [
  ["Province name is empty", "нет названия области"],
  ["City name is empty", "нет названия населённого пункта"],
  ["House number is empty", "нет номера дома"],
  ["Province fail", "область не найдена и не создана"],
  ["District fail", "район не найден и не создан"],
  ["City fail", "населённый пункт не найден и не создан"],
  ["Area fail", "район населённого пункта не найден и не создан"],
  ["Street creation failed", "улица не создана"],
  ["House lookup failed", "дом не удалось найти в ERP"],
];

function rowFailureText(text) {
  for (const [english, russian] of ROW_FAILURES) if (text.startsWith(english)) return russian + text.slice(english.length);
  return text;
}

// The house of the single push as the filter shows it: the server's address names the number
// only, so its корпус and строение are added from the house chosen ("Ленина 1 корп. 2").
function pushedHouseAddress(address, option) {
  let tail = "";
  if (trimmed(option.dataset.add1)) tail += " корп. " + trimmed(option.dataset.add1);
  if (trimmed(option.dataset.add2)) tail += " стр. " + trimmed(option.dataset.add2);
  return tail && !address.endsWith(tail) ? address + tail : address;
}

async function pushOneHouse(common) {
  const option = $("house").selectedOptions[0];
  setCounters(0, 0, 0, 0);
  setShown($("m_progress"), false);
  updateModal("Загружаем один выбранный дом…");
  const data = await api("/api/push_one_to_erp", { method: "POST", body: {
    ...common,
    city_object_id: $("city").value,
    street_object_id: $("street").value,
    house_object_guid: option.value,
    housenum: option.dataset.housenum || "",
    house_add_num_1: option.dataset.add1 || "",
    house_add_num_2: option.dataset.add2 || "",
    with_coordinates: $("with_coordinates").checked,
    with_polygon: $("with_polygon").checked,
    overwrite_coordinates: overwriteCoordinates(),
    ignore_saved_coordinates: ignoreSavedCoordinates(),
  } });
  const s = (data && data.stats) || {};
  setCounters(1, numberOr0(s.added), numberOr0(s.exists), numberOr0(s.errors));
  const served = trimmed(data && data.address);
  const address = served ? pushedHouseAddress(served, option) : option.textContent || option.value;
  const note = russianText(trimmed(data && typeof data.note === "string" ? data.note : ""));
  const refused = trimmed(data && typeof data.geocoder_error === "string" ? data.geocoder_error : "");
  const notes = [note, refused].filter((t) => t !== "").join("; ");
  updateModal(rowStatusText(data && data.result_status) + " — " + address + (notes ? " (" + notes + ")" : ""));
}

// The counters and notes: the batches before `base`, and the given count of the one in flight.
function addCounts(base, processed, stats, skippedDone) {
  const s = stats || {};
  setCounters(base.processed + processed, base.added + numberOr0(s.added), base.exists + numberOr0(s.exists),
    base.errors + numberOr0(s.errors), base.skippedDone + numberOr0(skippedDone));
  showNotes(base.notes.concat(batchNotes(s)));
  updateModal();
}

const PUSH_PROGRESS_POLL_MS = 700;
const GATE_WAIT = "ожидание очереди геокодера";

// The counters move while a batch runs: the server's counts of the batch in flight, read about
// every 700 ms on top of `base`.
function watchPushProgress(base) {
  return every(PUSH_PROGRESS_POLL_MS, async (active) => {
    const data = await api("/api/push_progress", { headers: { "X-API-Key": state.push.key } });
    if (active() && data && data.running === true) {
      addCounts(base, numberOr0(data.processed_count), data.stats, data.skipped_done);
      // The wait for the geocoder's turn is said while it lasts, and goes when it ends.
      const waiting = typeof data.waiting === "string" ? data.waiting : "";
      if (waiting) updateModal(waiting);
      else if ($("m_message").textContent === GATE_WAIT) updateModal("Идет обработка…");
    }
  });
}

function countsText() {
  const c = state.push;
  return "обработано " + c.processed + ", добавлено " + c.added + ", уже есть " + c.exists + ", ошибок " + c.errors +
    (c.skippedDone > 0 ? ", " + skippedDoneText() : "");
}

// The run a page answer belongs to, as a whole number; null when it names none.
function answerRunId(data) {
  const id = data && data.run_id;
  return Number.isSafeInteger(id) && id > 0 ? id : null;
}

// Batches of 1000 until the end, a stop, or an ERP that refuses the key or cannot be reached.
// Every answer is counted, a cancelled one too: it carries the rows pushed before the stop.
// The first page starts the journal's run (or, continuing one, names it in "resume_run"); every
// later page names that run in "run_id", so the pages of one push stay one run.
async function pushBatches(common, scope) {
  const c = state.push;
  const resume = c.resume;
  let offset = 0;
  let runId = null;
  setCounters(0, 0, 0, 0);
  setShown($("m_progress"), true);
  updateModal(resume ? "Продолжаем запуск №" + resume.id + " пакетами по 1000…" : "Выполняется загрузка пакетами по 1000…");
  for (;;) {
    if (c.stopping) break;
    const base = { processed: c.processed, added: c.added, exists: c.exists, errors: c.errors,
      skippedDone: c.skippedDone, notes: c.notes };
    const body = {
      ...common,
      city_object_id: scope.params.city_object_id,
      street_object_id: scope.params.street_object_id,
      with_coordinates: $("with_coordinates").checked,
      with_polygon: $("with_polygon").checked,
      overwrite_coordinates: overwriteCoordinates(),
      ignore_saved_coordinates: ignoreSavedCoordinates(),
      offset,
    };
    if (runId !== null) body.run_id = runId;
    else if (resume) body.resume_run = resume.id;
    const stopWatching = watchPushProgress(base);
    let data;
    try {
      data = await api("/api/push_to_erp", { method: "POST", headers: { "X-API-Key": c.key }, body }) || {};
    } finally {
      stopWatching();
    }
    // A continued run keeps its id: without one in the answer the next page names it all the same.
    runId = answerRunId(data) ?? runId ?? (resume ? resume.id : null);
    const processed = numberOr0(data.processed_count);
    addCounts(base, processed, data.stats, data.skipped_done);
    offset += processed;
    if (typeof data.erp_error === "string" && data.erp_error !== "") {
      updateModal("Остановлено: " + russianText(data.erp_error) + " (" + countsText() + ")");
      return;
    }
    if (data.cancelled === true) break;
    if (data.finished === true || processed === 0) {
      updateModal("Адреса обработаны" + (c.skippedDone > 0 ? ", " + skippedDoneText() : ""));
      return;
    }
    if (c.stopping) break;
    updateModal("Идет обработка…");
  }
  updateModal("Остановлено (" + countsText() + ")");
}

function earlierPushText(processed) {
  return "Идёт загрузка, начатая ранее: обработано " + processed + "…";
}

// A push of this key that the server is still running though this page did not start it (the
// page was reloaded under it). Only the batch in flight is left of it: nobody asks for the next.
// The dialog follows it like a push of its own until the server says it is over, and Stop stops
// it. Asked once at each opening of the dialog with a key while this page pushes nothing.
async function findEarlierPush() {
  const key = encodeURIComponent(trimmed($("erp_key").value));
  if (!key) return;
  let data;
  try {
    data = await api("/api/push_progress", { headers: { "X-API-Key": key } });
  } catch (err) {
    return;  // nothing known of an earlier push: the dialog stays as it is
  }
  // A push started meanwhile, a closed dialog or another key make the answer stale.
  const stale = state.push.running || $("erp_modal").hidden || encodeURIComponent(trimmed($("erp_key").value)) !== key;
  if (stale || !data || data.running !== true) return;
  await followEarlierPush(key, data);
}

// Reads of the progress that may fail in a row before the dialog gives up following a push it
// did not start (about 7 s): without them it could never be closed.
const EARLIER_PUSH_MISSES = 10;

async function followEarlierPush(key, first) {
  const c = state.push;
  c.key = key;
  c.stopping = false;
  setPushRunning(true);
  setShown($("m_progress"), true);
  const base = { processed: 0, added: 0, exists: 0, errors: 0, skippedDone: 0, notes: [] };
  const show = (data) => {
    addCounts(base, numberOr0(data.processed_count), data.stats, data.skipped_done);
    if (!c.stopping) updateModal(earlierPushText(c.processed));
  };
  show(first);
  try {
    // Resolves with the cause when the progress could no longer be read, else with "".
    const lost = await new Promise((resolve) => {
      let misses = 0;
      const stop = every(PUSH_PROGRESS_POLL_MS, async (active) => {
        let data;
        try {
          data = await api("/api/push_progress", { headers: { "X-API-Key": key } });
        } catch (err) {
          if (++misses < EARLIER_PUSH_MISSES) return;
          stop();
          resolve(err.message);
          return;
        }
        misses = 0;
        if (!active()) return;
        if (data && data.running === true) {
          show(data);
          return;
        }
        stop();
        resolve("");
      });
    });
    if (lost) updateModal("Ошибка: ход загрузки, начатой ранее, неизвестен: " + lost);
    else updateModal(c.stopping ? "Загрузка, начатая ранее, остановлена" : "Загрузка, начатая ранее, завершена");
  } finally {
    setShown($("m_progress"), false);
    setPushRunning(false);
    resetPushOptions();
    writeRunEnded();
  }
}

// While a push runs: Stop is the one way out, Закрыть says why it waits, and the address, the
// key and the options stay as the push started with them.
function setPushRunning(running) {
  state.push.running = running;
  $("btn_cancel_sync").disabled = !running;
  $("btn_close_erp_modal").disabled = running;
  $("btn_close_erp_modal").title = running ? $("erp_close_reason").textContent : "";
  setShown($("erp_close_reason"), running);
  $("erp_url").readOnly = running;
  $("erp_key").readOnly = running;
  $("erp_confirm_wide").disabled = running;
  if (running) {
    $("with_coordinates").disabled = true;
    $("with_polygon").disabled = true;
  } else {
    updateVisibility();
    applyResumeOptions();
  }
  updateCoordinateOptions();
  updateStartButton();
}

async function startPush() {
  const c = state.push;
  if (c.running) return;
  try {
    const scope = dialogScope();
    const resume = c.resume;
    const common = pushCommon(scope);
    if (scope.wide && !$("erp_confirm_wide").checked) throw new Error("Подтвердите запись: " + scope.wideName);
    if (!resume && $("house").value && !$("street").value) throw new Error("Для одного дома выберите улицу");
    // A run goes on in the ERP it wrote to: its journal says what that ERP already has.
    if (resume && trimmed(resume.erp_host) && !sameErpHost(resume.erp_host, dialogErpHost())) {
      throw new Error("Запуск №" + resume.id + " писал в ERP " + trimmed(resume.erp_host) +
        ", а в окне указан другой адрес API ERP: продолжить можно только в том же ERP");
    }
    // The key names the run on the server, and Stop sends the same; encoded, so any key fits a header.
    c.key = encodeURIComponent(common.erp_key);
    erpUsed.set(sameErpHostKey(dialogErpHost()), { url: common.erp_url, key: common.erp_key });
    c.stopping = false;
    setPushRunning(true);
    setShown($("stats_panel"), true);
    showNotes([]);
    if (!resume && $("house").value) await pushOneHouse(common);
    else await pushBatches(common, scope);
  } catch (err) {
    reportError(err);
    if (err instanceof MissingForPush) pushMissing = { tab: state.tab, text: $("m_message").textContent };
  } finally {
    setShown($("m_progress"), false);
    if (c.running) {
      setPushRunning(false);
      resetPushOptions();
      writeRunEnded();
    }
  }
}

// Asks the server to stop the run pushed with this key: the rows under way finish, no new one
// starts, and the batch in flight answers with the counts reached.
async function stopPush() {
  const c = state.push;
  if (!c.running || c.stopping) return;
  c.stopping = true;
  $("btn_cancel_sync").disabled = true;
  updateModal("Останавливаем загрузку…");
  try {
    await api("/api/cancel_erp", { headers: { "X-API-Key": c.key } });
  } catch (err) {
    if (c.running) updateModal("Ошибка остановки на сервере: " + err.message + ". Новые пакеты не запрашиваются");
  }
}

function wireErpDialog() {
  on("btn_close_erp_modal", "click", closeErpModal);
  on("erp_url", "input", showErpTarget);
  for (const id of ["erp_url", "erp_key"]) on(id, "input", recheckPushMissing);
  for (const id of ["region", "city", "street", "house"]) on(id, "change", recheckPushMissing);
  on("erp_confirm_wide", "change", updateStartButton);
  on("with_coordinates", "change", updateCoordinateOptions);
  on("erp_overwrite_coords", "change", updateCoordinateOptions);
  on("btn_start_sync", "click", startPush);
  on("btn_cancel_sync", "click", stopPush);
  on("erp_modal", "click", (e) => { if (e.target === $("erp_modal")) closeErpModal(); });
  document.addEventListener("keydown", onModalKey);
}
