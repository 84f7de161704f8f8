/*
 * Turns thirteen text settings into a process configuration and back, with kSettingFields as the
 * table that loading, rendering and saving loop over. A load layers three sources: the built-in
 * default, then a non-blank environment variable, then the settings file, which wins. A save trims
 * and checks the values, replaces the file and only then changes the environment, so a refused
 * save leaves both untouched. The getenvOrFile* helpers layer the other way round: there the
 * environment beats the file text.
 */
#include "settings/env_settings.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_write.h"
#include "core/platform.h"
#include "core/utf8_path.h"
#include "core/text.h"
#include "settings/regions_dir.h"

namespace vemora {

namespace fs = std::filesystem;

// Each row ties a JSON key, a variable name and a default to one field through a pointer to
// member, so the loops reach it as s.*f.member. A setting without a row here would be neither
// loaded, checked nor saved.
const std::array<settingField, 13> kSettingFields = {{
    {"addr", "ADDR", kDefaultListenAddr, &EnvSettings::Addr},
    {"regions_dir", "REGIONS_DIR", "", &EnvSettings::RegionsDir},
    {"active_region", "ACTIVE_REGION", "", &EnvSettings::ActiveRegion},
    {"erp_url", "ERP_URL", "", &EnvSettings::ERPURL},
    {"erp_key", "ERP_KEY", "", &EnvSettings::ERPKey},
    {"csv_version", "CSV_VERSION", "3.17", &EnvSettings::CSVVersion},
    {"erp_timeout_sec", "ERP_TIMEOUT_SEC", "300", &EnvSettings::ERPTimeoutSec},
    {"max_page_size", "MAX_PAGE_SIZE", "1000", &EnvSettings::MaxPageSize},
    {"geocoder_provider", "GEOCODER_PROVIDER", "yandex", &EnvSettings::GeocoderProvider},
    {"geocoder_fallback_to_yandex", "GEOCODER_FALLBACK_TO_YANDEX", "true", &EnvSettings::GeocoderFallbackToYandex},
    {"yandex_geocoder_api_key", "YANDEX_GEOCODER_API_KEY", "", &EnvSettings::YandexGeocoderAPIKey},
    {"osm_delay", "OSM_DELAY", "1.0", &EnvSettings::OSMDelay},
    {"geocoder_accept_street_level", "GEOCODER_ACCEPT_STREET_LEVEL", "false", &EnvSettings::GeocoderAcceptStreetLevel},
}};

namespace {

// Unset and blank both come back as "", so callers treat a blank variable as not set.
std::string trimmedEnv(const char* name) {
  auto v = environmentValue(name);
  return v ? trimSpace(*v) : std::string();
}

// Strips every leading and trailing quote character, of either kind, in any number.
std::string_view stripQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

std::string renderFile(const EnvSettings& s) {
  std::string text = "# Обновлено из интерфейса настроек vemora\n";
  // The text is built from the table alone, so comments and unknown keys of an earlier file are
  // not carried over.
  for (const auto& f : kSettingFields) text += std::string(f.envKey) + "=" + s.*f.member + "\n";
  return text;
}

}  // namespace

std::string envOrDefault(const char* name, std::string_view def) {
  std::string v = trimmedEnv(name);
  return v.empty() ? std::string(def) : v;
}

std::string normalizeCSVVersion(std::string_view v) {
  std::string t = trimSpace(v);
  // Compares exact text after trimming: "3.190" is not "3.19" and falls back to "3.17".
  return t == "3.17" || t == "3.19" ? t : "3.17";
}

std::string normalizeProvider(std::string_view v) {
  std::string p = toLowerUnicode(trimSpace(v));
  if (p == "nominatim" || p == "openstreetmap") return "osm";
  if (p.empty()) return "yandex";
  // An unknown provider name passes through in lower case rather than being refused.
  return p;
}

EnvSettings defaultEnvSettings() {
  EnvSettings s;
  for (const auto& f : kSettingFields) s.*f.member = envOrDefault(f.envKey, f.builtInDefault);
  s.CSVVersion = normalizeCSVVersion(s.CSVVersion);
  return s;
}

// A file that cannot be opened gives the defaults. Recognised lines overwrite their fields in
// turn, so the last of two lines with the same key wins, and "OSM_DELAY=" replaces the default
// with an empty value.
EnvSettings loadEnvSettings(const std::string& path) {
  EnvSettings s = defaultEnvSettings();
  std::ifstream in(utf8Path(path), std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return s;
  std::string text = buf.str();
  // The pieces are views into text, which therefore has to outlive the loop.
  for (auto raw : splitOn(text, '\n')) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    // Only the first '=' splits, so "ERP_KEY=a=b" gives the value "a=b"; a line with nothing
    // before the '=' is skipped.
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = trimSpace(std::string_view(line).substr(0, eq));
    // Trimming comes before the quotes are stripped, so spaces inside quotes survive. stripQuotes
    // returns a view into trimSpace's temporary, so it must be copied within this same expression.
    std::string value(stripQuotes(trimSpace(std::string_view(line).substr(eq + 1))));
    for (const auto& f : kSettingFields) {
      if (key == f.envKey) s.*f.member = value;
    }
  }
  return s;
}

namespace {

// Line breaks besides CR and LF that editors and readers of `.env` may honour: NEL (U+0085)
// and the line and paragraph separators (U+2028, U+2029), as UTF-8.
constexpr std::string_view kUnicodeLineBreaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

bool hasLineBreak(std::string_view v) {
  if (v.find_first_of("\r\n") != std::string_view::npos) return true;
  for (std::string_view lineBreak : kUnicodeLineBreaks) {
    if (v.find(lineBreak) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string settingValueFault(std::string_view v) {
  // Tested first so that CR and LF get their own message instead of the control-character one.
  if (hasLineBreak(v)) return "line breaks are not allowed";
  // As signed char, UTF-8 bytes from 0x80 up would be negative and count as below 0x20, which
  // would refuse Cyrillic text.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return "control characters are not allowed";
  }
  // The limit counts bytes, not characters: 8192 pass and 8193 are refused.
  if (v.size() > kMaxSettingValueBytes) {
    return "values longer than " + std::to_string(kMaxSettingValueBytes) + " bytes are not allowed";
  }
  return {};
}

namespace {

// The record as a save writes it: values trimmed, the CSV version normalised.
EnvSettings asSaved(const EnvSettings& record) {
  EnvSettings s = record;
  for (const auto& f : kSettingFields) s.*f.member = trimSpace(s.*f.member);
  s.CSVVersion = normalizeCSVVersion(s.CSVVersion);
  return s;
}

std::vector<std::pair<std::string, std::string>> environmentOf(const EnvSettings& s) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const auto& f : kSettingFields) vars.emplace_back(f.envKey, s.*f.member);
  return vars;
}

}  // namespace

// Shares asSaved and environmentOf with saveEnvSettings, so a caller can test a restart against
// the same pairs the save will set.
std::vector<std::pair<std::string, std::string>> savedEnvironment(const EnvSettings& record) {
  return environmentOf(asSaved(record));
}

std::expected<void, std::string> saveEnvSettings(const std::string& path, const EnvSettings& record) {
  EnvSettings s = asSaved(record);
  // All values are checked before anything is written; the first fault in table order is reported
  // under its variable name.
  for (const auto& f : kSettingFields) {
    if (auto fault = settingValueFault(s.*f.member); !fault.empty()) {
      return std::unexpected(std::string(f.envKey) + ": " + fault);
    }
  }
  // Mode 0600 keeps the file to its owner, since it holds the ERP and geocoder keys.
  if (auto written = writeFileAtomically(path, renderFile(s), 0600); !written) return written;
  for (const auto& [name, value] : environmentOf(s)) setEnvironmentValue(name, value);
  return {};
}

void normalizeRegionsConfig(EnvSettings& s, const std::string& baseDir) {
  // A directory the operator named stays named, even when it is missing now: start-up reads
  // from the working directory meanwhile (and logs it), but a save must not store that
  // stand-in as the operator's choice, nor a download go there.
  if (!isBlank(s.RegionsDir)) return;
  // Set before the check, so "/storage" also remains as the result when baseDir is empty or cannot
  // be made absolute.
  s.RegionsDir = "/storage";
  if (!absDirIfExists(s.RegionsDir).empty()) return;
  if (baseDir.empty()) return;
  std::error_code ec;
  fs::path abs = fs::absolute(utf8Path(baseDir), ec);
  if (ec) return;
  s.RegionsDir = normalPathText(abs);
}

bool envBoolString(std::string_view text, bool def) {
  std::string v = toLowerUnicode(trimSpace(text));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // Unrecognised text yields def, so a caller can detect it by asking with both defaults:
  // mergeEnvFromWebForm takes a flag only when the two answers agree.
  return def;
}

long long getenvInt(const char* name, long long def) {
  long long v = 0;
  return parseInt64(trimmedEnv(name), v) ? v : def;
}

double getenvFloat(const char* name, double def) {
  double v = 0;
  return parseDouble(trimmedEnv(name), v) ? v : def;
}

bool getenvBool(const char* name, bool def) { return envBoolString(trimmedEnv(name), def); }

std::string getenvOrFileString(const char* name, std::string_view fileValue) {
  std::string v = trimmedEnv(name);
  return v.empty() ? trimSpace(fileValue) : v;
}

long long getenvOrFileInt(const char* name, std::string_view fileValue, long long def) {
  // A non-blank variable that does not parse gives def, not the file value: with "abc" in the
  // environment, "50" in the file and def 10, the result is 10.
  if (!trimmedEnv(name).empty()) return getenvInt(name, def);
  long long v = 0;
  return parseInt64(trimSpace(fileValue), v) ? v : def;
}

double getenvOrFileFloat(const char* name, std::string_view fileValue, double def) {
  if (!trimmedEnv(name).empty()) return getenvFloat(name, def);
  double v = 0;
  return parseDouble(trimSpace(fileValue), v) ? v : def;
}

bool getenvOrFileBool(const char* name, std::string_view fileValue, bool def) {
  if (!trimmedEnv(name).empty()) return getenvBool(name, def);
  return envBoolString(fileValue, def);
}

}  // namespace vemora
