// The ERP dialog: what a push writes and where, the push in batches with live counters, and
// Stop.

let modalOpener = null;

// The host the dialog writes to, from its address field.
function showErpTarget() {
  const box = $("erp_target");
  let host = "";
  try {
    host = new URL(trimmed($("erp_url").value)).host;
  } catch (e) {
    host = "";
  }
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

function houseCountText(n) {
  const mod10 = n % 10, mod100 = n % 100;
  const word = mod10 === 1 && mod100 !== 11 ? "дом" : mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14) ? "дома" : "домов";
  return n + " " + word;
}

async function showPushScope() {
  const scope = pushScope();
  const box = $("erp_scope");
  $("erp_confirm_wide").checked = false;
  setShown($("erp_confirm_wrap"), false);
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
  updateStartButton();
  if (scope.house) {
    count.textContent = "Домов: 1";
    return;
  }
  try {
    const data = await api("/api/push_count?" + query(scope.params));
    const n = numberOr0(data && data.count);
    count.textContent = "Домов: " + n;
    $("erp_confirm_text").textContent = "Да, записать " + scope.wideName + " (" + houseCountText(n) + ")";
  } catch (err) {
    count.textContent = "Число домов неизвестно: " + err.message;
    $("erp_confirm_text").textContent = "Да, записать " + scope.wideName;
  }
  setShown($("erp_confirm_wrap"), scope.wide);
  updateStartButton();
}

function updateStartButton() {
  const c = state.push;
  $("btn_start_sync").disabled = c.running || (pushScope().wide && !$("erp_confirm_wide").checked);
}

function openErpModal() {
  $("erp_modal_hint").textContent = $("house").value
    ? "Будет загружен один выбранный дом из фильтра" : "Загрузка пакетами по 1000 записей";
  modalOpener = document.activeElement;
  $("erp_modal").hidden = false;
  showErpTarget();
  if (!state.push.running) {
    // A new scope starts clean: the counts of an earlier push belong to another one.
    setShown($("stats_panel"), false);
    $("m_message").textContent = "Ожидание запуска…";
    showPushScope();
  }
  $("erp_url").focus();
}

function closeErpModal() {
  if (state.push.running) return;
  $("erp_modal").hidden = true;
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

function setCounters(processed, added, exists, errors) {
  Object.assign(state.push, { processed, added, exists, errors });
}

function pushCommon() {
  const body = {
    erp_url: trimmed($("erp_url").value),
    erp_key: trimmed($("erp_key").value),
    region_code: $("region").value,
  };
  if (!body.erp_url || !body.erp_key || !body.region_code) throw new Error("Заполните API-адрес, API-ключ и выберите регион");
  return body;
}

// The operator's words for a row's status.
function rowStatusText(status) {
  const s = trimmed(status);
  const known = { Added: "Добавлен", Exists: "Уже есть в ERP", Unknown: "ERP не сообщил, добавлен ли дом",
    "Skipped (empty city or house number)": "Пропущен: нет населённого пункта или номера дома" };
  if (known[s]) return known[s];
  if (s.startsWith("Error: ")) return "Ошибка: " + s.slice(7);
  return s || "готово";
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
  } });
  const s = (data && data.stats) || {};
  setCounters(1, numberOr0(s.added), numberOr0(s.exists), numberOr0(s.errors));
  const address = trimmed(data && data.address) || option.textContent || option.value;
  updateModal(rowStatusText(data && data.result_status) + " — " + address);
}

// The counters: the batches before `base`, and the given count of the one in flight.
function addCounts(base, processed, stats) {
  const s = stats || {};
  setCounters(base.processed + processed, base.added + numberOr0(s.added), base.exists + numberOr0(s.exists),
    base.errors + numberOr0(s.errors));
  updateModal();
}

const PUSH_PROGRESS_POLL_MS = 700;

// The counters move while a batch runs: the server's counts of the batch in flight, read about
// every 700 ms on top of `base`.
function watchPushProgress(base) {
  return every(PUSH_PROGRESS_POLL_MS, async (active) => {
    const data = await api("/api/push_progress", { headers: { "X-API-Key": state.push.key } });
    if (active() && data && data.running === true) addCounts(base, numberOr0(data.processed_count), data.stats);
  });
}

function countsText() {
  const c = state.push;
  return "обработано " + c.processed + ", добавлено " + c.added + ", уже есть " + c.exists + ", ошибок " + c.errors;
}

// Batches of 1000 until the end, a stop, or an ERP that refuses the key or cannot be reached.
// Every answer is counted, a cancelled one too: it carries the rows pushed before the stop.
async function pushBatches(common) {
  const c = state.push;
  let offset = 0;
  setCounters(0, 0, 0, 0);
  setShown($("m_progress"), true);
  updateModal("Выполняется загрузка пакетами по 1000…");
  for (;;) {
    if (c.stopping) break;
    const base = { processed: c.processed, added: c.added, exists: c.exists, errors: c.errors };
    const stopWatching = watchPushProgress(base);
    let data;
    try {
      data = await api("/api/push_to_erp", { method: "POST", headers: { "X-API-Key": c.key }, body: {
        ...common,
        city_object_id: $("city").value,
        street_object_id: $("street").value,
        with_coordinates: $("with_coordinates").checked,
        with_polygon: $("with_polygon").checked,
        offset,
      } }) || {};
    } finally {
      stopWatching();
    }
    const processed = numberOr0(data.processed_count);
    addCounts(base, processed, data.stats);
    offset += processed;
    if (typeof data.erp_error === "string" && data.erp_error !== "") {
      updateModal("Остановлено: " + data.erp_error + " (" + countsText() + ")");
      return;
    }
    if (data.cancelled === true) break;
    if (data.finished === true || processed === 0) {
      updateModal("Адреса обработаны");
      return;
    }
    if (c.stopping) break;
    updateModal("Идет обработка…");
  }
  updateModal("Остановлено (" + countsText() + ")");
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
  }
  updateStartButton();
}

async function startPush() {
  const c = state.push;
  if (c.running) return;
  try {
    const common = pushCommon();
    if (pushScope().wide && !$("erp_confirm_wide").checked) throw new Error("Подтвердите запись: " + pushScope().wideName);
    if ($("house").value && !$("street").value) throw new Error("Для одного дома выберите улицу");
    // The key names the run on the server, and Stop sends the same; encoded, so any key fits a header.
    c.key = encodeURIComponent(common.erp_key);
    c.stopping = false;
    setPushRunning(true);
    setShown($("stats_panel"), true);
    if ($("house").value) await pushOneHouse(common);
    else await pushBatches(common);
  } catch (err) {
    reportError(err);
  } finally {
    setShown($("m_progress"), false);
    if (c.running) setPushRunning(false);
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
  on("erp_confirm_wide", "change", updateStartButton);
  on("btn_start_sync", "click", startPush);
  on("btn_cancel_sync", "click", stopPush);
  on("erp_modal", "click", (e) => { if (e.target === $("erp_modal")) closeErpModal(); });
  document.addEventListener("keydown", onModalKey);
}
