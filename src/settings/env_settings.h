#pragma once
// The settings file (.env): the thirteen settings, their defaults, reading, writing, the
// regions-directory normalisation and the layering of environment and file values.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemora {

// The thirteen settings, all text, in the order of the settings file.
struct EnvSettings {
  std::string Addr;
  std::string RegionsDir;
  std::string ActiveRegion;
  std::string ERPURL;
  std::string ERPKey;
  std::string CSVVersion;
  std::string ERPTimeoutSec;
  std::string MaxPageSize;
  std::string GeocoderProvider;
  std::string GeocoderFallbackToYandex;
  std::string YandexGeocoderAPIKey;
  std::string OSMDelay;
  std::string GeocoderAcceptStreetLevel;
};


struct settingField {
  const char* jsonKey;
  const char* envKey;
  const char* builtInDefault;
  std::string EnvSettings::*member;
};

// Loopback only unless an operator opens it up: the API has no login.
inline constexpr const char* kDefaultListenAddr = "127.0.0.1:8080";

// The thirteen settings in file order.
extern const std::array<settingField, 13> kSettingFields;

// The trimmed environment variable when non-empty, else the default.
std::string envOrDefault(const char* name, std::string_view def);

// "3.17" and "3.19" stay; anything else becomes "3.17".
std::string normalizeCSVVersion(std::string_view v);

// Trimmed and lower-cased; "nominatim" and "openstreetmap" become "osm", empty "yandex".
std::string normalizeProvider(std::string_view v);

EnvSettings defaultEnvSettings();
EnvSettings loadEnvSettings(const std::string& path);
// Rewrites the whole file (atomically) and then sets the thirteen environment variables.
std::expected<void, std::string> saveEnvSettings(const std::string& path, const EnvSettings& s);
// The thirteen (variable, value) pairs a save of `s` sets in the environment.
std::vector<std::pair<std::string, std::string>> savedEnvironment(const EnvSettings& s);

// A blank regions directory becomes the default: /storage when it exists, else `baseDir` made
// absolute. A directory named in the settings is kept as written, whether it exists or not.
void normalizeRegionsConfig(EnvSettings& s, const std::string& baseDir);

// Boolean words: 1/true/yes/on and 0/false/no/off, after trimming and lower-casing.
bool envBoolString(std::string_view text, bool def);
long long getenvInt(const char* name, long long def);
double getenvFloat(const char* name, double def);
bool getenvBool(const char* name, bool def);

// A non-blank environment variable decides alone; otherwise the settings text.
std::string getenvOrFileString(const char* name, std::string_view fileValue);
long long getenvOrFileInt(const char* name, std::string_view fileValue, long long def);
double getenvOrFileFloat(const char* name, std::string_view fileValue, double def);
bool getenvOrFileBool(const char* name, std::string_view fileValue, bool def);

// The longest value the settings file takes. Every value also travels in the environment of the
// restarted process, where a single variable of 128 KiB already stops the start; real keys and
// URLs are far shorter.
inline constexpr size_t kMaxSettingValueBytes = 8 * 1024;

// Why a text cannot be one "KEY=value" line of the settings file, or "" when it can: a line
// break would split it into two settings, a NUL or another control character (tab aside) would
// corrupt the file and the environment, and a very long value cannot reach the restarted process.
std::string settingValueFault(std::string_view v);

}  // namespace vemora
