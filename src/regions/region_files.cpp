/*
 * Turns region codes into database files on disk and file names back into codes. A usable code
 * gives two file names, which are tried in an ordered list of directories until one exists; an
 * empty string means that nothing was found. Start-up takes the code from the settings or else the
 * lowest number in the regions directory. Lookups that need the open file's path take the store's
 * lock briefly, so they must not be called with it held exclusively.
 */
#include "regions/region_files.h"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include "core/platform.h"
#include "core/text.h"
#include "core/utf8_path.h"

namespace vemora {

namespace fs = std::filesystem;

namespace {

// Symbolic links are followed, so a link to a file counts and a broken one does not. A status
// error reads as "no file".
bool isExistingFile(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Returns a copy, since a switch may assign a new path as soon as the lock is released.
std::string sqlitePathOf(const RegionStore& store) {
  std::shared_lock lock(store.mu);
  return store.sqlitePath;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string configuredRegionsDir(const SettingsStore& settings, const RegionStore& store) {
  std::string named = trimSpace(settings.snapshot().RegionsDir);
  return named.empty() ? store.regionsDir : named;
}

bool regionCodeFormsName(std::string_view code) {
  // A NUL would end the name early at the system call: "77.sqlite\0" would open gar_77.sqlite.
  bool control = std::any_of(code.begin(), code.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  // A colon would name a data stream of another file on Windows ("gar_x:y.sqlite").
  return !control && code.find_first_of("/\\:") == std::string_view::npos && code.find("..") == std::string_view::npos;
}

// The encrypted name comes first, so it wins when both files lie in the same directory.
std::vector<std::string> regionFileNamesForActivate(std::string_view code) {
  if (!regionCodeFormsName(code)) return {};
  std::string c(code);
  return {"gar_" + c + ".sqlite.enc", "gar_" + c + ".sqlite"};
}

// Directory order outranks name order: a plain file in the first directory is chosen over an
// encrypted one in the second.
std::string findArtifactInDirs(const std::vector<std::string>& dirs, const std::vector<std::string>& names) {
  for (const auto& d : dirs) {
    std::string dir = absDirIfExists(d);
    if (dir.empty()) continue;
    for (const auto& name : names) {
      fs::path p = utf8Path(dir) / utf8Path(name);
      if (isExistingFile(p)) return utf8Text(p);
    }
  }
  return {};
}

// Splits at the first dot, so "gar_77.sqlite.enc" gives "77" and ".sqlite.enc", while
// "gar_77.sqlite-wal" is refused by its suffix. The match is case-sensitive, and `code` is left
// unchanged on false.
bool matchRegionFileName(std::string_view name, std::string& code) {
  if (!name.starts_with("gar_")) return false;
  std::string_view rest = name.substr(4);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view digits = rest.substr(0, dot);
  std::string_view suffix = rest.substr(dot);
  if (!allDigits(digits) || (suffix != ".sqlite" && suffix != ".sqlite.enc")) return false;
  code = std::string(digits);
  return true;
}

std::string smallestRegionCodeInCatalog(std::string_view dirText) {
  std::string dir = absDirIfExists(dirText);
  if (dir.empty()) return {};
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(utf8Path(dir), ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // A listing that broke off is not used at all, as the smallest code might be among the entries
  // not read.
  if (ec) return {};
  // Directory order is unspecified, so sorting settles ties: "gar_07.sqlite" and "gar_7.sqlite"
  // are both 7, and the strict "<" below keeps the first by name, "07".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return utf8Text(a.path().filename()) < utf8Text(b.path().filename()); });
  std::string best;
  long long bestNumber = 0;
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string code;
    long long number = 0;
    // Codes are compared as numbers, so 9 is smaller than 10 although "gar_10" sorts before
    // "gar_9". A code that parseInt64 refuses is skipped.
    if (!matchRegionFileName(utf8Text(e.path().filename()), code) || !parseInt64(code, number)) continue;
    if (best.empty() || number < bestNumber) {
      best = code;
      bestNumber = number;
    }
  }
  return best;
}

// A code set in the settings is final: if its file is missing the result is empty, with no
// fall-back to the smallest code. Only the regions directory is searched here, unlike the lookups
// for activation.
std::string startupSQLiteLogicalPath(const std::string& regionsDir, const EnvSettings& s) {
  std::string code = trimSpace(s.ActiveRegion);
  if (code.empty() && !regionsDir.empty()) code = smallestRegionCodeInCatalog(regionsDir);
  if (code.empty() || regionsDir.empty()) return {};
  return findArtifactInDirs({regionsDir}, regionFileNamesForActivate(code));
}

bool isEncryptedRegionPath(std::string_view path) { return endsWithFold(trimSpace(path), ".enc"); }

std::vector<std::string> regionArtifactSearchDirs(const RegionStore& store) {
  std::string sqlitePath = sqlitePathOf(store);
  std::string openDir = sqlitePath.empty() ? "." : utf8Text(utf8Path(sqlitePath).parent_path());
  // A bare file name has an empty parent path, which means the current directory.
  if (openDir.empty()) openDir = ".";
  std::error_code ec;
  std::string cwd = utf8Text(fs::current_path(ec));
  std::string exeDir = utf8Text(executablePath().parent_path());

  std::vector<std::string> dirs;
  // This order is the search priority. Duplicates are dropped after absDirIfExists, so the same
  // directory reached through two candidates keeps its earliest place.
  for (const auto& candidate : {store.regionsDir, openDir, cwd, exeDir}) {
    std::string dir = absDirIfExists(candidate);
    if (dir.empty() || std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
  }
  return dirs;
}

// The code serves only as a blank check; the names passed in decide what is looked for.
std::string findLocalRegionArtifact(const RegionStore& store, std::string_view code, const std::vector<std::string>& names) {
  if (trimSpace(code).empty() || names.empty()) return {};
  return findArtifactInDirs(regionArtifactSearchDirs(store), names);
}

std::string findLocalRegionFileForList(const RegionStore& store, std::string_view code, bool encryptedFirst) {
  std::string c = trimSpace(code);
  if (c.empty()) return {};
  std::vector<std::string> names = regionFileNamesForActivate(c);
  // Reversing puts the plain file first within each directory; the order of the directories stays
  // the same.
  if (!encryptedFirst) std::reverse(names.begin(), names.end());
  return findLocalRegionArtifact(store, c, names);
}

std::string findLocalRegionFileForActivate(const RegionStore& store, std::string_view code) {
  std::string c = trimSpace(code);
  if (c.empty()) return {};
  return findLocalRegionArtifact(store, c, regionFileNamesForActivate(c));
}

std::string regionCodeOfPath(std::string_view path) {
  if (path.empty()) return {};
  // Lower-casing first lets "GAR_77.SQLITE.ENC" give "77". ".enc" must be cut before ".sqlite",
  // which is not the ending until then. Both endings are optional here, so "gar_77" also gives
  // "77".
  std::string name = toLowerUnicode(utf8Text(utf8Path(path).filename()));
  if (name.ends_with(".enc")) name.resize(name.size() - 4);
  if (name.ends_with(".sqlite")) name.resize(name.size() - 7);
  if (!name.starts_with("gar_")) return {};
  return trimSpace(std::string_view(name).substr(4));
}

std::string activeRegionCode(const RegionStore& store) { return regionCodeOfPath(sqlitePathOf(store)); }

}  // namespace vemora
