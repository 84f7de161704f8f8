// The page shell and start-up: theme, tabs, each module's wiring and the first loads. It comes
// last, as it runs the page.

/* ---------- theme ---------- */

function toggleTheme() {
  const next = document.documentElement.getAttribute("data-theme") === "dark" ? "light" : "dark";
  document.documentElement.setAttribute("data-theme", next);
  try { localStorage.setItem("theme", next); } catch (e) {}
}

/* ---------- tabs ---------- */

const TABS = ["sync", "import", "regions", "settings", "journal"];

function selectTab(name) {
  state.tab = name;
  showInfo(state.messages[name] || "");
  for (const t of TABS) {
    const active = t === name;
    const btn = $("tab_" + t);
    btn.classList.toggle("active", active);
    btn.setAttribute("aria-selected", String(active));
    btn.tabIndex = active ? 0 : -1;
    $("view_" + t).classList.toggle("active", active);
  }
  if (name === "sync") geocoderTabShown();
  if (name === "regions") openRegionsTab();
  if (name === "journal") openJournalTab();
}

// Arrow keys, Home and End move between the tabs, as in any tab strip.
function onTabKey(event) {
  const i = TABS.findIndex((t) => $("tab_" + t) === event.currentTarget);
  const moves = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: TABS.length - 1 };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const next = TABS[(moves[event.key] + TABS.length) % TABS.length];
  selectTab(next);
  $("tab_" + next).focus();
}

/* ---------- wiring and start-up ---------- */

function wire() {
  on("themeBtn", "click", toggleTheme);
  for (const t of TABS) {
    on("tab_" + t, "click", () => selectTab(t));
    on("tab_" + t, "keydown", onTabKey);
  }
  wireImport();
  wireRegions();
  wireSettings();
  wireGeocoder();
  wireJournal();
  wireErpDialog();
}

// The notice of the sandbox (local stand-ins for the ERP, the geocoders and the region
// catalogue); without an answer the page stays as it is.
async function showSandboxNotice() {
  try {
    const { data } = await request("/api/sandbox", { cache: "no-store" });
    setShown($("sandbox_banner"), !!(data && data.sandbox === true));
  } catch (e) {}
}

async function start() {
  wire();
  showSandboxNotice();
  updateVisibility();
  updateGeocoderVisibility();
  try {
    await loadSettings();
  } catch (err) {
    updateModal("Ошибка автозагрузки параметров: " + err.message);
  }
  try {
    await loadRegionList();
  } catch (err) {
    updateModal("Ошибка загрузки регионов: " + err.message);
  }
  updateVisibility();
}

start();
