#pragma once
// Paths to and from UTF-8 text. Every path inside vemora is UTF-8 text; a path built from a
// plain std::string would be read in the legacy code page on Windows, so text becomes a
// path, and a path text, only through these two.

#include <filesystem>
#include <string>
#include <string_view>

namespace vemora {

inline std::filesystem::path utf8Path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path in its lexically normal form as UTF-8 text, without a trailing separator (the
// root keeps its own).
inline std::string normalPathText(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  std::string text = utf8Text(normal);
  if (text.size() > 1 && text.back() == static_cast<char>(std::filesystem::path::preferred_separator) &&
      normal != normal.root_path()) {
    text.pop_back();
  }
  return text;
}

}  // namespace vemora
