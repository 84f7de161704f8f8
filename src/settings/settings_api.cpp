#include "settings/settings_api.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/json_answer.h"
#include "core/json_read.h"
#include "core/text.h"
#include "core/utf8_path.h"
#include "settings/env_settings.h"
#include "settings/regions_dir.h"

namespace vemora {

namespace fs = std::filesystem;

namespace {

// The decoded POST body; absent and null members are empty.
struct settingsPostBody {
  EnvSettings env;
  std::string erpURL;
  std::string erpKey;
  std::string csvVersion;
  std::optional<std::string> defaultStartupRegion;
  bool createRegionsDir = false;  // the operator agreed to create a regions directory that is missing
};

// Takes a member that must be a text or null; false when it is another JSON type.
bool takeText(const Json& object, const char* key, std::string& out, bool& present) {
  present = false;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  present = true;
  return true;
}

// The body problem to report, or the decoded body.
std::expected<settingsPostBody, std::string> decodeBody(std::string_view text) {
  auto parsed = readJSON(text);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return std::unexpected("invalid json");
  settingsPostBody body;
  if (parsed->is_null()) return body;
  bool present = false;
  if (auto env = parsed->find("env"); env != parsed->end() && !env->is_null()) {
    if (!env->is_object()) return std::unexpected("invalid json");
    for (const auto& f : kSettingFields) {
      if (!takeText(*env, f.jsonKey, body.env.*f.member, present)) return std::unexpected("invalid json");
      if (auto fault = settingValueFault(body.env.*f.member); !fault.empty()) {
        return std::unexpected(std::string(f.jsonKey) + ": " + fault);
      }
    }
  }
  std::string region;
  if (!takeText(*parsed, "erp_url", body.erpURL, present) || !takeText(*parsed, "erp_key", body.erpKey, present) ||
      !takeText(*parsed, "csv_version", body.csvVersion, present) ||
      !takeText(*parsed, "default_startup_region", region, present)) {
    return std::unexpected("invalid json");
  }
  if (present) body.defaultStartupRegion = region;
  if (auto create = parsed->find("create_regions_dir"); create != parsed->end() && !create->is_null()) {
    if (!create->is_boolean()) return std::unexpected("invalid json");
    body.createRegionsDir = create->get<bool>();
  }
  for (const auto& [key, value] : {std::pair{"erp_url", &body.erpURL}, std::pair{"erp_key", &body.erpKey},
                                    std::pair{"csv_version", &body.csvVersion},
                                    std::pair{"default_startup_region", &region}}) {
    if (auto fault = settingValueFault(*value); !fault.empty()) return std::unexpected(std::string(key) + ": " + fault);
  }
  return body;
}

// A regions directory a save names anew must be able to hold region files: one that is missing
// is created when the operator agreed to it, else the save is refused with the question to ask
// (409 with "missing_regions_dir"); a file in its place is refused outright. False when the
// answer has been written.
bool regionsDirReady(const std::string& dir, bool create, ResponseWriter& w) {
  RegionsDirState state = regionsDirStateOf(dir);
  if (state == RegionsDirState::Usable) return true;
  if (state == RegionsDirState::Missing && create) {
    std::error_code ec;
    fs::create_directories(utf8Path(dir), ec);
    if (!ec && regionsDirStateOf(dir) == RegionsDirState::Usable) return true;
    writeError(w, 400, "Не удалось создать каталог регионов «" + dir + "»: " +
                           (ec ? ec.message() : std::string("каталог не появился")));
    return false;
  }
  if (state == RegionsDirState::Missing) {
    writeJSON(w, 409, Json{{"error", regionsDirFaultText(dir, state)}, {"missing_regions_dir", dir}});
    return false;
  }
  writeError(w, 400, regionsDirFaultText(dir, state));
  return false;
}

bool formIsEmpty(const EnvSettings& form) {
  for (const auto& f : kSettingFields) {
    if (!(form.*f.member).empty()) return false;
  }
  return true;
}

}  // namespace

OrderedJson envSettingsForAPI(const EnvSettings& s) {
  OrderedJson out = OrderedJson::object();
  for (const auto& f : kSettingFields) out[f.jsonKey] = s.*f.member;
  return out;
}

EnvSettings mergeEnvFromWebForm(const EnvSettings& current, const EnvSettings& form) {
  EnvSettings merged = current;
  if (!isBlank(form.RegionsDir)) merged.RegionsDir = trimSpace(form.RegionsDir);
  merged.ERPURL = trimSpace(form.ERPURL);
  merged.ERPKey = trimSpace(form.ERPKey);
  if (!isBlank(form.CSVVersion)) merged.CSVVersion = normalizeCSVVersion(form.CSVVersion);
  merged.GeocoderProvider = normalizeProvider(form.GeocoderProvider);
  // Nominatim with the fallback on still asks Yandex, so its key stays the form's to change.
  if (merged.GeocoderProvider != "osm" || envBoolString(current.GeocoderFallbackToYandex, true)) {
    merged.YandexGeocoderAPIKey = trimSpace(form.YandexGeocoderAPIKey);
  }
  // Only a boolean word replaces the flag: a form without it (an older page, a script) keeps it.
  std::string flag = trimSpace(form.GeocoderAcceptStreetLevel);
  if (envBoolString(flag, true) == envBoolString(flag, false)) merged.GeocoderAcceptStreetLevel = flag;
  return merged;
}

void handleGetSettings(const SettingsStore& settings, const SettingsHooks& hooks, ResponseWriter& w, Request&) {
  EnvSettings current = settings.snapshot();
  bool ready = hooks.databaseReady();
  writeJSON(w, 200,
            objectInKeyOrder({{"env", envSettingsForAPI(current)},
                              {"database_ready", ready},
                              {"active_region_code", hooks.activeRegionCode()}}));
}

void handleSaveSettings(SettingsStore& settings, const SettingsHooks& hooks, ResponseWriter& w, Request& r) {
  auto body = decodeBody(r.body);
  if (!body) {
    writeError(w, 400, body.error());
    return;
  }
  EnvSettings form = body->env;
  if (!isBlank(body->erpURL)) form.ERPURL = trimSpace(body->erpURL);
  if (!isBlank(body->erpKey)) form.ERPKey = trimSpace(body->erpKey);

  std::unique_lock lock(settings.mu);
  EnvSettings current = settings.env;
  bool noInput = formIsEmpty(form) && isBlank(body->erpURL) && isBlank(body->erpKey) && isBlank(body->csvVersion);
  EnvSettings merged = mergeEnvFromWebForm(current, noInput ? current : form);
  if (body->defaultStartupRegion) {
    std::string region = trimSpace(*body->defaultStartupRegion);
    merged.ActiveRegion = toLowerASCII(region) == "auto" ? "" : region;
  }
  if (!isBlank(body->csvVersion)) merged.CSVVersion = normalizeCSVVersion(body->csvVersion);
  merged.CSVVersion = normalizeCSVVersion(merged.CSVVersion);

  // A save takes effect through a restart; one that cannot restart would leave nothing listening.
  if (auto fault = hooks.restartFault(savedEnvironment(merged)); !fault.empty()) {
    writeError(w, 500, "restart not possible: " + fault);
    return;
  }
  if (trimSpace(merged.RegionsDir) != trimSpace(current.RegionsDir) &&
      !regionsDirReady(trimSpace(merged.RegionsDir), body->createRegionsDir, w)) {
    return;
  }
  if (auto saved = saveEnvSettings(settings.envPath, merged); !saved) {
    writeError(w, 500, saved.error());
    return;
  }
  settings.env = merged;
  hooks.scheduleRestart();
  writeJSON(w, 200, Json{{"status", "ok"}, {"restarting", true}});
}

}  // namespace vemora
