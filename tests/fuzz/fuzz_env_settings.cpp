// The .env reader: whatever a file holds, the settings read from it, written back and read
// again, are the settings as writing stores them (trimmed, the CSV version rule applied).
// Writing refuses a value that cannot be one line (a line break, another control character,
// more than 8 KiB), and a value that begins or ends with a quote loses it when read back;
// both are the file format's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "settings/env_settings.h"

namespace {

using vemora::EnvSettings;
using vemora::kSettingFields;

const vemora::fuzz::ScratchDir& scratch() {
  static const vemora::fuzz::ScratchDir dir;
  return dir;
}

// Reads with no setting in the environment, so only the file and the built-in defaults count.
EnvSettings loadAlone(const std::string& path) {
  for (const auto& f : kSettingFields) ::unsetenv(f.envKey);
  return vemora::loadEnvSettings(path);
}

bool quotedAtAnEnd(std::string_view v) {
  return !v.empty() && (v.front() == '"' || v.front() == '\'' || v.back() == '"' || v.back() == '\'');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = scratch().file("input.env");
  const std::string saved = scratch().file("saved.env");
  std::ofstream(input, std::ios::binary | std::ios::trunc) << vemora::fuzz::bytesOf(data, size);

  EnvSettings first = loadAlone(input);
  auto stored = vemora::savedEnvironment(first);
  bool refused = false;
  for (const auto& [name, value] : stored) refused |= !vemora::settingValueFault(value).empty();
  auto written = vemora::saveEnvSettings(saved, first);
  FUZZ_CHECK(written.has_value() != refused);
  if (!written) return 0;

  EnvSettings second = loadAlone(saved);
  FUZZ_CHECK(stored.size() == kSettingFields.size());
  for (size_t i = 0; i < kSettingFields.size(); ++i) {
    FUZZ_CHECK(stored[i].first == kSettingFields[i].envKey);
    if (!quotedAtAnEnd(stored[i].second)) FUZZ_CHECK(second.*kSettingFields[i].member == stored[i].second);
  }
  return 0;
}
