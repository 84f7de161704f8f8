/*
 * Resolves a regions directory setting against the working directory and classifies what is there,
 * using the error_code overloads so that file system errors become an empty path or Missing rather
 * than exceptions.
 */
#include "settings/regions_dir.h"

#include <filesystem>

#include "core/text.h"
#include "core/utf8_path.h"

namespace vemora {

namespace fs = std::filesystem;

std::string absDirIfExists(std::string_view path) {
  std::string trimmed = trimSpace(path);
  if (trimmed.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(utf8Path(trimmed), ec);
  if (ec) return {};
  return fs::is_directory(abs, ec) ? normalPathText(abs) : std::string();
}

RegionsDirState regionsDirStateOf(std::string_view path) {
  std::string trimmed = trimSpace(path);
  if (trimmed.empty()) return RegionsDirState::Missing;
  std::error_code ec;
  fs::path abs = fs::absolute(utf8Path(trimmed), ec);
  if (ec) return RegionsDirState::Missing;
  // One status lookup answers both questions below. It follows symbolic links, so a link to a
  // directory is Usable, and a path whose status cannot be read counts as Missing.
  auto st = fs::status(abs, ec);
  if (ec || !fs::exists(st)) return RegionsDirState::Missing;
  return fs::is_directory(st) ? RegionsDirState::Usable : RegionsDirState::NotDirectory;
}

std::string regionsDirFaultText(std::string_view path, RegionsDirState state) {
  std::string named = "Каталог регионов «" + trimSpace(path) + "»";
  switch (state) {
    case RegionsDirState::Usable: return "";
    case RegionsDirState::Missing: return named + " не существует";
    case RegionsDirState::NotDirectory: return named + " — это файл, а не каталог";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace vemora
