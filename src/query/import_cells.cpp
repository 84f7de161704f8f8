/*
 * Turns the addresses of one region into import cells and decides which rows a file keeps. A scan
 * of the region's rows groups settlement and street ids by own name; ids that share a name are
 * remembered, and the cell methods put the type word, and for some settlements the district,
 * before or after the name. The finished cells then go through the row filter, where every row is
 * added first, one finishing pass compares them, and after it each row can be asked for. The names
 * are kept in one process-wide cache, renewed when the store's generation changes.
 */
#include "query/import_cells.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"

namespace vemora {

namespace {

// One row per house: the rows of a street already seen are passed over on its id alone.
constexpr std::string_view kNamesStatement =
    "SELECT street_object_id, city_object_id, city_name, street_name, city_type_name FROM gar_data_addr";

// The district of each settlement, as the push reads it.
constexpr std::string_view kDistrictsStatement =
    "SELECT city_object_id, COALESCE(district_name, municipal_district) FROM gar_data_erp";

std::string nameKey(std::string_view name) { return toLowerUnicode(trimSpace(name)); }

// An empty name stays empty even with a type word, so that a row without a settlement still looks
// blank to the row filter.
std::string typed(std::string_view type, std::string_view name) {
  std::string own = trimSpace(name);
  std::string word = trimSpace(type);
  if (word.empty() || own.empty()) return own;
  return word + " " + own;
}

// Two independent 64-bit hashes of a text: a false match of both is out of reach.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // The byte must be unsigned: a negative char would be sign-extended and flip the upper bits of
  // the hash as well.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The text two rows are compared by: letter case and repeated blanks do not tell houses apart.
std::string comparedText(std::string_view cell) {
  std::string lowered = toLowerUnicode(cell);
  std::string out;
  // A run of blanks is only noted and written as one space before the next other character, so
  // blanks at either end vanish: "  Дом   1 " becomes "дом 1".
  bool blank = false;
  for (char c : lowered) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Control characters and the characters file systems refuse become "_"; a long part is cut
// at a character boundary.
std::string fileNamePart(std::string_view text, size_t maxBytes = 80) {
  std::string out;
  for (char c : trimSpace(text)) {
    // Without the cast the bytes of Cyrillic letters could be negative, fall below 0x20 and be
    // refused.
    bool refused = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ||
                   std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    out.push_back(refused ? '_' : c);
  }
  if (out.size() > maxBytes) {
    // Steps back while the first byte cut off continues a character. One ASCII character and 40
    // Cyrillic letters take 81 bytes; byte 80 is the second half of the last letter, so the cut
    // moves to 79 and that letter goes whole.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Latin spelling of Russian letters for the ASCII file name.
std::string latinOf(std::string_view text) {
  static const std::unordered_map<char32_t, std::string_view> letters = {
      {U'а', "a"}, {U'б', "b"},  {U'в', "v"},  {U'г', "g"},  {U'д', "d"},    {U'е', "e"},  {U'ё', "e"},
      {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"},  {U'й', "i"},  {U'к', "k"},    {U'л', "l"},  {U'м', "m"},
      {U'н', "n"}, {U'о', "o"},  {U'п', "p"},  {U'р', "r"},  {U'с', "s"},    {U'т', "t"},  {U'у', "u"},
      {U'ф', "f"}, {U'х', "kh"}, {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"},   {U'щ', "shch"}, {U'ъ', ""},
      {U'ы', "y"}, {U'ь', ""},   {U'э', "e"},  {U'ю', "iu"}, {U'я', "ia"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c == ' ' ? '_' : (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c));
      ++i;
      continue;
    }
    // Only two-byte characters are decoded, which covers the table. A longer one leaves `cp` at 0,
    // is not found, and is skipped by its whole length, giving a single "_".
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t cp = 0;
    if (len == 2 && i + 1 < text.size()) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    bool upper = false;
    if (cp >= U'А' && cp <= U'Я') {
      // The capitals А to Я lie at a fixed distance from the small letters; Ё stands outside that
      // range and needs its own branch.
      cp += U'а' - U'А';
      upper = true;
    } else if (cp == U'Ё') {
      cp = U'ё';
      upper = true;
    }
    if (auto it = letters.find(cp); it != letters.end()) {
      std::string latin(it->second);
      // Just the first Latin letter is raised, "Щ" giving "Shch"; "Ъ" and "Ь" have no spelling,
      // hence the check for empty.
      if (upper && !latin.empty()) latin[0] = static_cast<char>(latin[0] - 'a' + 'A');
      out += latin;
    } else {
      out.push_back('_');
    }
    i += len;
  }
  return out;
}

// `mu` guards the other fields; `generation` and `names` mean something only once `known` is set.
struct namesCache {
  std::mutex mu;
  bool known = false;
  unsigned long long generation = 0;
  std::shared_ptr<const ImportNames> names;
};

namesCache& cache() {
  static namesCache c;
  return c;
}

}  // namespace

std::string importHouseCell(std::string_view housenum, std::string_view block, std::string_view building) {
  std::string cell = trimSpace(housenum);
  if (std::string b = trimSpace(block); !b.empty()) cell += " корп. " + b;
  if (std::string s = trimSpace(building); !s.empty()) cell += " стр. " + s;
  return cell;
}

std::expected<ImportNames, std::string> ImportNames::read(Connection& conn) {
  auto stmt = conn.prepare(kNamesStatement);
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_set<std::string> seenCities, seenStreets;
  std::unordered_map<std::string, std::string> typedNames;  // settlement id → its type word and own name
  std::map<std::string, std::set<std::string>> cityIDsByName;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> streetIDsByName;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string streetID = stmt->columnText(0);
    // Skips before the other columns are fetched. This takes a street id to belong to one
    // settlement. Rows without a street id go on, since they may be the only ones to name their
    // settlement.
    if (!streetID.empty() && seenStreets.contains(streetID)) continue;
    std::string cityID = stmt->columnText(1);
    if (!cityID.empty() && seenCities.insert(cityID).second) {
      cityIDsByName[nameKey(stmt->columnText(2))].insert(cityID);
      typedNames[cityID] = nameKey(stmt->columnText(4)) + "|" + nameKey(stmt->columnText(2));
    }
    if (!streetID.empty()) {
      seenStreets.insert(streetID);
      // The settlement id is part of the key, so a "Садовая" in each of two settlements does not
      // count as shared.
      streetIDsByName[{cityID, nameKey(stmt->columnText(3))}].insert(streetID);
    }
  }
  ImportNames names;
  // Settlements that share their type word too ("д Петровка" of two districts).
  std::map<std::string, std::set<std::string>> cityIDsByTypedName;
  for (const auto& [name, ids] : cityIDsByName) {
    if (ids.size() > 1) names.sharedCities_.insert(ids.begin(), ids.end());
  }
  for (const auto& [id, typedName] : typedNames) cityIDsByTypedName[typedName].insert(id);
  for (const auto& [typedName, ids] : cityIDsByTypedName) {
    if (ids.size() < 2) continue;
    // An entry without a value marks a settlement whose district is still to be read;
    // readDistricts looks up these ids and no others.
    for (const std::string& id : ids) names.districts_.try_emplace(id);
  }
  if (!names.districts_.empty()) {
    auto read = names.readDistricts(conn);
    if (!read) return std::unexpected(read.error());
  }
  for (const auto& [name, ids] : streetIDsByName) {
    if (ids.size() > 1) names.sharedStreets_.insert(ids.begin(), ids.end());
  }
  return names;
}

std::expected<void, std::string> ImportNames::readDistricts(Connection& conn) {
  auto stmt = conn.prepare(kDistrictsStatement);
  // A file without districts leaves such settlements alike: their rows are left out.
  if (!stmt) return stmt.error().find("no such ") != std::string::npos ? std::expected<void, std::string>()
                                                                       : std::unexpected(stmt.error());
  // Counts the entries still without a value, so the scan ends as soon as the last is filled. The
  // first row of a settlement decides, even with an empty district: that counts as read, and
  // cityCell then writes no brackets.
  size_t missing = districts_.size();
  while (missing > 0) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto it = districts_.find(stmt->columnText(0));
    if (it == districts_.end() || it->second) continue;
    it->second = trimSpace(stmt->columnText(1));
    --missing;
  }
  return {};
}

std::string ImportNames::cityCell(std::string_view cityID, std::string_view type, std::string_view name) const {
  std::string id(cityID);
  if (!sharedCities_.contains(id)) return trimSpace(name);
  std::string cell = typed(type, name);
  // An empty cell gets no district: brackets alone would make a nameless settlement look filled
  // in.
  if (auto it = districts_.find(id); !cell.empty() && it != districts_.end() && it->second && !it->second->empty()) {
    cell += " (" + *it->second + ")";
  }
  return cell;
}

std::string ImportNames::streetCell(std::string_view streetID, std::string_view level, std::string_view type,
                                    std::string_view name) const {
  if (trimSpace(level) == kPlanningStructureLevel || sharedStreets_.contains(std::string(streetID))) {
    return typed(type, name);
  }
  return trimSpace(name);
}

// The lock is held during the scan, so requests arriving together wait for one read instead of
// each making their own. A failed read leaves the cache untouched and the next call tries again.
// Callers share ownership, so names in use outlive their replacement.
std::expected<std::shared_ptr<const ImportNames>, std::string> importNamesOf(const RegionStore& store, Connection& conn) {
  namesCache& c = cache();
  std::lock_guard lock(c.mu);
  if (c.known && c.generation == store.generation) return c.names;
  auto names = ImportNames::read(conn);
  if (!names) return std::unexpected(names.error());
  c.names = std::make_shared<const ImportNames>(std::move(*names));
  c.generation = store.generation;
  c.known = true;
  return c.names;
}

std::string regionOpenedTag(const RegionStore& store) {
  // The openings are counted afresh by every process: a token of the process tells a restart.
  static const std::string process = [] {
    std::random_device device;
    // Each draw from the device gives 32 bits; two of them fill the 64-bit seed.
    std::mt19937_64 gen((static_cast<uint64_t>(device()) << 32) ^ device());
    return fmt::format("{:016x}", gen());
  }();
  return process + "-" + std::to_string(store.generation);
}

void ImportRowFilter::add(std::string_view city, std::string_view street, std::string_view house,
                          std::string_view houseGUID) {
  // Every call adds exactly one element to `dropped_`, incomplete rows included, so the ordinal
  // matches the caller's row count. Incomplete rows get no entry and stay dropped whatever
  // finish() decides.
  auto ordinal = static_cast<uint32_t>(dropped_.size());
  if (isBlank(city) || isBlank(house)) {
    dropped_.push_back(true);
    ++incomplete_;
    return;
  }
  dropped_.push_back(false);
  std::string key = comparedText(city);
  // The separator keeps the cells apart: without it "ab" with "c" and "a" with "bc" would give the
  // same key.
  key.push_back('\x1f');
  key += comparedText(street);
  key.push_back('\x1f');
  key += comparedText(house);
  // Hashes stand in for the texts, so the memory per row stays fixed however long its address is.
  entries_.push_back({fnv1a(key), std::hash<std::string>{}(key), fnv1a(trimSpace(houseGUID)), ordinal});
}

void ImportRowFilter::finish() {
  // Rows of equal address become neighbours, and within them rows of one house, which lets the
  // first and last entry of a group show whether it holds a single house.
  std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
    return std::tie(a.key1, a.key2, a.house, a.ordinal) < std::tie(b.key1, b.key2, b.house, b.ordinal);
  });
  for (size_t i = 0; i < entries_.size();) {
    size_t end = i + 1;
    while (end < entries_.size() && entries_[end].key1 == entries_[i].key1 && entries_[end].key2 == entries_[i].key2) {
      ++end;
    }
    bool oneHouse = entries_[i].house == entries_[end - 1].house;
    if (oneHouse) {
      // The same house listed again: its first row stands for it.
      uint32_t first = entries_[i].ordinal;
      for (size_t k = i + 1; k < end; ++k) {
        dropped_[entries_[k].ordinal] = true;
        first = std::min(first, entries_[k].ordinal);
      }
      dropped_[first] = false;
    } else {
      // No row of a mixed group survives, repeats included: rows 2 and 5 of one house and row 7 of
      // another are all dropped and add 3 to `sameAddress_`. Repeats of a single house, dropped
      // above, are in neither counter.
      for (size_t k = i; k < end; ++k) dropped_[entries_[k].ordinal] = true;
      sameAddress_ += end - i;
    }
    i = end;
  }
  kept_ = static_cast<size_t>(std::count(dropped_.begin(), dropped_.end(), false));
  entries_.clear();
  entries_.shrink_to_fit();
}

std::string importFileName(std::string_view version, const std::vector<std::string>& place, const std::tm& t) {
  std::string name = "addresses_";
  if (!version.empty()) {
    name.append(version);
    name.push_back('_');
  }
  if (place.empty()) name += "весь регион_";
  for (const std::string& part : place) name += fileNamePart(part) + "_";
  // std::tm counts years from 1900 and months from 0: 126 and 11 are written as 2026-12.
  name += fmt::format("{:04d}-{:02d}-{:02d}-{:02d}-{:02d}-{:02d}.csv", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

std::string downloadDisposition(std::string_view name) {
  // latinOf turns quotes and backslashes into "_", so the name cannot end the quoted value early;
  // "Ленина" reads "Lenina" there.
  return "attachment; filename=\"" + latinOf(name) + "\"; filename*=UTF-8''" + headerParamEscape(name);
}

}  // namespace vemora
