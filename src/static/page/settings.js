// The Параметры tab: the saved settings, their save and the wait for the restarted server.

async function loadSettings() {
  const data = await withLoading("Загружаем параметры...", () =>
    api("/api/settings", { fallback: "Ошибка загрузки параметров" }));
  const env = data && typeof data.env === "object" && data.env ? data.env : {};
  const erpChanged = trimmed(state.env.erp_url) !== trimmed(env.erp_url) || trimmed(state.env.erp_key) !== trimmed(env.erp_key);
  state.env = env;
  $("settings_env_erp_url").value = text(env.erp_url);
  $("settings_env_erp_key").value = text(env.erp_key);
  $("settings_env_regions_dir").value = text(env.regions_dir);
  $("settings_env_yandex_key").value = text(env.yandex_geocoder_api_key);
  $("settings_env_geocoder_provider").value = trimmed(env.geocoder_provider).toLowerCase() === "osm" ? "osm" : "yandex";
  $("settings_env_accept_street_level").checked = ["1", "true", "yes", "on"].includes(trimmed(env.geocoder_accept_street_level).toLowerCase());
  setCsvVersion(env.csv_version);
  // The dialog writes to the ERP the settings name now.
  if (!state.push.running) {
    $("erp_url").value = text(env.erp_url);
    $("erp_key").value = text(env.erp_key);
    showErpTarget();
  }
  if (erpChanged) dropErpLists();
  updateYandexGroup();
  updateStrip(data && data.database_ready);
  if (state.distLoaded) drawDistRegions();
}

// Yandex is asked with Yandex chosen, and with OpenStreetMap while the saved fallback to Yandex
// is on (a blank or unknown word counts as on, as the server reads it).
function yandexKeyUsed() {
  if ($("settings_env_geocoder_provider").value === "yandex") return true;
  return !["0", "false", "no", "off"].includes(trimmed(state.env.geocoder_fallback_to_yandex).toLowerCase());
}

function updateYandexGroup() {
  setShown($("settings_yandex_key_group"), yandexKeyUsed());
}

function updateStrip(databaseReady) {
  const strip = $("settings_bootstrap_strip");
  strip.textContent = databaseReady === false
    ? "Локальная база не подключена — укажите каталог регионов и скачайте регионы." : "";
  setShown(strip, strip.textContent !== "");
}

function settingsForm() {
  const env = {
    erp_url: trimmed($("settings_env_erp_url").value),
    erp_key: trimmed($("settings_env_erp_key").value),
    regions_dir: trimmed($("settings_env_regions_dir").value),
    geocoder_provider: trimmed($("settings_env_geocoder_provider").value),
    geocoder_accept_street_level: $("settings_env_accept_street_level").checked ? "true" : "false",
  };
  if (yandexKeyUsed()) env.yandex_geocoder_api_key = trimmed($("settings_env_yandex_key").value);
  return env;
}

// A regions directory that does not exist is made only when the operator says so: the server
// refuses it with "missing_regions_dir", the page asks, and sends the save again. Null when
// the operator said no.
async function postSettings(env) {
  const send = (body) => withLoading("Сохраняем параметры...", () => request("/api/settings", { method: "POST", body }));
  let { res, data } = await send({ env });
  const missing = data && typeof data.missing_regions_dir === "string" ? data.missing_regions_dir : null;
  if (res.status === 409 && missing !== null) {
    if (!window.confirm("Каталог регионов «" + missing + "» не существует. Создать его?")) return null;
    ({ res, data } = await send({ env, create_regions_dir: true }));
  }
  if (!res.ok) throw new Error(errorText(data, "Ошибка сохранения параметров"));
  return data;
}

async function saveSettings() {
  setShown($("settings_erp_check"), false);
  try {
    const env = settingsForm();
    const answer = await postSettings(env);
    if (answer === null) {
      setInfo("Параметры не сохранены: каталог регионов «" + env.regions_dir + "» не создан", "settings");
      return;
    }
    const restarted = !!(answer && answer.restarting);
    if (restarted) await waitForRestart();
    await loadSettings();
    await loadRegionList();
    updateVisibility();
    updateModal(restarted ? "Параметры сохранены, сервер перезапущен" : "Параметры сохранены", "settings");
  } catch (err) {
    reportError(err, "settings");
    return;
  }
  await checkErp();
}

// The line under the ERP fields: after a save, whether the saved ERP answered and took the key.
async function checkErp() {
  const line = $("settings_erp_check");
  line.textContent = "Проверяем ERP…";
  setShown(line, true);
  try {
    const data = await api("/api/settings/check_erp", { method: "POST", fallback: "ERP не проверен" });
    line.textContent = data && typeof data.message === "string" && data.message ? data.message : "ERP не проверен";
  } catch (err) {
    line.textContent = "ERP не проверен: " + (err && err.message ? err.message : text(err));
  }
}

// The server answers the save and goes down 400 ms later; the first look comes after that, so
// the old process is not mistaken for the restarted one.
const RESTART_FIRST_LOOK_MS = 1000;

async function waitForRestart() {
  await withLoading("Перезапуск сервера…", async () => {
    const deadline = Date.now() + 45000;
    await sleep(RESTART_FIRST_LOOK_MS);
    for (let attempt = 1; Date.now() < deadline; attempt++) {
      try {
        const res = await fetch("/api/settings", { headers: { "Content-Type": "application/json" }, cache: "no-store" });
        if (res.ok) return;
      } catch (e) {
        // refused while the server restarts
      }
      await sleep(Math.min(400 + 40 * attempt, 2000));
    }
    throw new Error("Сервер не поднялся после перезапуска (таймаут)");
  });
}

function wireSettings() {
  on("settings_env_geocoder_provider", "change", updateYandexGroup);
  on("btn_save_settings", "click", saveSettings);
}
