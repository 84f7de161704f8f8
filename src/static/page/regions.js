// The Регионы tab: the distribution catalogue, downloads with progress and Отмена, and the
// region opened at start-up.

async function loadDistRegions() {
  const data = await withLoading("Загружаем доступные регионы...", () =>
    api("/api/distribution/regions", { fallback: "Ошибка загрузки доступных регионов" }));
  if (!Array.isArray(data)) throw new Error("Некорректный формат /api/distribution/regions");
  state.distRegions = data;
  drawDistRegions();
  state.distLoaded = true;
}

async function openRegionsTab() {
  if (state.distLoaded) {
    drawDistRegions();
    return;
  }
  try {
    await loadDistRegions();
  } catch (err) {
    updateModal("Ошибка списка регионов: " + err.message);
  }
}

async function refreshDistRegions() {
  try {
    await loadDistRegions();
  } catch (err) {
    reportError(err);
  }
}

function regionStateText(r) {
  if (r.local_active) return { label: "Активен", cls: "state-active" };
  if (r.local_downloaded) return { label: "Загружен", cls: "state-loaded" };
  return { label: "Не загружен", cls: "" };
}

function startupButton(r, code) {
  const current = trimmed(state.env.active_region);
  // A region that is not on disk is not what the server opens at start, whatever .env names.
  const isDefault = !!r.local_downloaded && current !== "" && current === code;
  const btn = el("button", { type: "button", className: "btn secondary small",
    textContent: isDefault ? "Назначен по умолчанию" : "По умолчанию" });
  btn.disabled = !r.local_downloaded || isDefault;
  btn.classList.toggle("is-default", isDefault);
  btn.title = !r.local_downloaded ? "Сначала скачайте регион"
    : isDefault ? "Уже выбран для запуска сервера" : "Открывать эту базу при старте сервера";
  btn.addEventListener("click", () => chooseStartupRegion(code));
  return btn;
}

function downloadButton(r, code) {
  const btn = el("button", { type: "button", className: "btn small", textContent: "Загрузить" });
  if (r.local_downloaded) {
    btn.textContent = r.update_available ? "Обновить" : "Загружен";
    btn.disabled = !r.update_available;
    btn.classList.toggle("is-done", !r.update_available);
  }
  btn.addEventListener("click", () => downloadRegion(code, btn));
  return btn;
}

function regionItem(r) {
  const code = trimmed(r.region_code);
  const st = regionStateText(r);
  const detail = el("div", { className: "region-detail" },
    formatBytes(r.size_bytes) + " • " + (r.encrypted ? ".enc" : ".sqlite") + " • ",
    el("span", { className: st.cls, textContent: st.label }));
  if (r.update_available) detail.append(" • ", el("span", { className: "update", textContent: "есть обновление" }));
  const title = el("div", { className: "region-title", textContent: code + " — " + trimmed(r.region_name) });
  return el("li", null, el("div", null, title, detail),
    el("div", { className: "region-actions" }, startupButton(r, code), downloadButton(r, code)));
}

function drawDistRegions() {
  const list = $("dist_regions");
  if (state.distRegions.length === 0) {
    list.replaceChildren(el("li", { className: "empty", textContent: "Нет доступных регионов для вашего ключа" }));
    return;
  }
  list.replaceChildren(...state.distRegions.map((r) => regionItem(r || {})));
}

function formatDuration(seconds) {
  if (seconds < 60) return Math.max(1, Math.round(seconds)) + " с";
  if (seconds < 3600) return Math.round(seconds / 60) + " мин";
  return Math.floor(seconds / 3600) + " ч " + Math.round((seconds % 3600) / 60) + " мин";
}

// A download is taken as stalled once nothing has arrived for this long.
const STALL_AFTER_MS = 3000;

// "Получено 12.0 MB из 700.0 MB · 4.0 MB/с · осталось 3 мин" for one download in progress, the
// speed being that of the last few seconds; "… · нет данных 30 с" while nothing arrives.
function downloadProgressLine(d) {
  const received = numberOr0(d.received_bytes), total = numberOr0(d.total_bytes);
  const speed = numberOr0(d.recent_bytes_per_sec), idleMs = numberOr0(d.idle_ms);
  let line = "Получено " + formatBytes(received) + (total > 0 ? " из " + formatBytes(total) : "");
  if (idleMs >= STALL_AFTER_MS) return line + " · нет данных " + formatDuration(idleMs / 1000);
  if (speed > 0) {
    line += " · " + formatBytes(speed) + "/с";
    if (total > received) line += " · осталось " + formatDuration((total - received) / speed);
  }
  return line;
}

function watchDownloadProgress(code) {
  const stop = every(700, async (active) => {
    const data = await api("/api/distribution/download_progress");
    const mine = (data && Array.isArray(data.downloads) ? data.downloads : []).find((d) => d && d.region_code === code);
    if (active() && mine) $("loading_progress").textContent = downloadProgressLine(mine);
  }, 300);
  return () => {
    stop();
    $("loading_progress").replaceChildren();
  };
}

// Отмена ends the request, and with it the server's transfer: no partial file is left and the
// open region stays as it was.
async function downloadRegion(code, btn) {
  const previous = btn.textContent;
  const controller = new AbortController();
  const cancel = () => controller.abort();
  let stopWatching = null;
  try {
    if (!code) throw new Error("region_code не задан");
    btn.disabled = true;
    btn.textContent = "Загрузка...";
    showLoading("Скачиваем регион " + code + "...");
    $("loading_cancel_wrap").hidden = false;
    $("btn_loading_cancel").addEventListener("click", cancel);
    stopWatching = watchDownloadProgress(code);
    const stored = await api("/api/distribution/download", { method: "POST", body: { region_code: code },
      signal: controller.signal, fallback: "Ошибка скачивания региона" });
    // Where the file went, so that a directory other than the operator's would not go unseen.
    const where = stored && typeof stored.path === "string" && stored.path ? ": " + stored.path : "";
    updateModal("Регион " + code + " загружен" + where, "regions");
    await loadDistRegions();
    await loadRegionList();
    try { await loadSettings(); } catch (e) { /* the list above already shows the new state */ }
    updateVisibility();
  } catch (err) {
    if (controller.signal.aborted) setInfo("Скачивание региона " + code + " отменено", "regions");
    else reportError(err, "regions");
  } finally {
    if (stopWatching) {
      stopWatching();
      $("loading_cancel_wrap").hidden = true;
      $("btn_loading_cancel").removeEventListener("click", cancel);
      hideLoading();
    }
    btn.disabled = false;
    btn.textContent = previous || "Загрузить";
  }
}

async function chooseStartupRegion(code) {
  try {
    const answer = await withLoading("Сохраняем регион при старте...", () =>
      api("/api/settings", { method: "POST", body: { default_startup_region: code }, fallback: "Ошибка сохранения" }));
    const restarted = !!(answer && answer.restarting);
    if (restarted) await waitForRestart();
    await loadSettings();
    if (state.distLoaded) {
      try { await loadDistRegions(); } catch (e) { /* the list keeps its last state */ }
    }
    updateModal(restarted ? "Сохранено, сервер перезапущен" : "Сохранено", "regions");
  } catch (err) {
    reportError(err, "regions");
  }
}

function wireRegions() {
  on("btn_refresh_regions_dist", "click", refreshDistRegions);
}
