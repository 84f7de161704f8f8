#pragma once
// The address cells of the UserSide import files ("Населенный пункт", "Улица", "Здание") and
// the rule that no file holds two rows of different GAR houses that read the same.
//
// - The house is written as the push and the page write it: the number, then " корп. " and
//   " стр. " with their parts ("1 корп. 2", "39 стр. 1").
// - A settlement or a street goes by its own name, as the ERP already knows it. Its type word
//   comes in front only when another settlement of the region (another street of the
//   settlement) has the same own name: "пер Садовый" and "туп Садовый", "д Ивановка" and
//   "с Ивановка"; a settlement whose type word is shared too is followed by its district in
//   brackets: "д Петровка (Раменский р-н)". A planning structure (street level 7, "мкр
//   Лесной") always keeps its word: it is no street, and the word says so.
// - Rows whose cells still read the same as a row of another GAR house (two "д Петровка" of
//   one district, a house listed twice under different ids) are left out and counted; a second
//   row of the same house is dropped.
// `ImportNames` is immutable once read; `importNamesOf` keeps the one of the open region file.

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "regions/region_store.h"
#include "core/sqlite.h"

namespace vemora {

// "1", "1 корп. 2", "39 стр. 1", "5 корп. 1 стр. 2"; blanks around each part dropped.
std::string importHouseCell(std::string_view housenum, std::string_view block, std::string_view building);

// The street level of a planning structure ("Элемент планировочной структуры").
inline constexpr std::string_view kPlanningStructureLevel = "7";

class ImportNames {
 public:
  // One scan of gar_data_addr.
  static std::expected<ImportNames, std::string> read(Connection& conn);

  std::string cityCell(std::string_view cityID, std::string_view type, std::string_view name) const;
  std::string streetCell(std::string_view streetID, std::string_view level, std::string_view type,
                         std::string_view name) const;

 private:
  // Settlements whose own name another settlement of the region has; streets likewise within
  // their settlement.
  std::unordered_set<std::string> sharedCities_;
  std::unordered_set<std::string> sharedStreets_;
  // Settlements whose type word and own name another settlement of the region has too, with
  // their districts (none until read).
  std::unordered_map<std::string, std::optional<std::string>> districts_;

  std::expected<void, std::string> readDistricts(Connection& conn);
};

// The names of the region file open now (read once per opening; the store's lock held for
// reading).
std::expected<std::shared_ptr<const ImportNames>, std::string> importNamesOf(const RegionStore& store,
                                                                          Connection& conn);

// What tells the open region file apart from the one open before (an activation, a download
// that replaced it, a restart): sent as "X-Region-Opened" so that the page can drop choices
// made in another file. The store's lock held for reading.
std::string regionOpenedTag(const RegionStore& store);

// Collects each row's address cells and house, then says which rows go into the file.
class ImportRowFilter {
 public:
  // The next row, in file order; a row without settlement or house number cannot be imported.
  void add(std::string_view city, std::string_view street, std::string_view house, std::string_view houseGUID);
  // Decides; call once after the last add.
  void finish();
  // Whether row `ordinal` (0-based, in add order) is written.
  bool keeps(size_t ordinal) const { return !dropped_[ordinal]; }
  // Rows left out because they would read the same as a row of another house.
  size_t sameAddress() const { return sameAddress_; }
  // Rows left out without a settlement or a house number.
  size_t incomplete() const { return incomplete_; }
  size_t kept() const { return kept_; }

 private:
  struct entry {
    uint64_t key1, key2, house;
    uint32_t ordinal;
  };
  std::vector<entry> entries_;
  std::vector<bool> dropped_;
  size_t sameAddress_ = 0, incomplete_ = 0, kept_ = 0;
};

// The file name of an import file: what it holds and when it was made,
// "addresses_3.17_Москва_Ленина_2026-12-18-09-30-12.csv" ("весь регион" for a region without a
// settlement); characters a file name cannot hold become "_".
std::string importFileName(std::string_view version, const std::vector<std::string>& place, const std::tm& localTime);

// Content-Disposition of a download named `name`: an ASCII filename= (Cyrillic spelled in
// Latin letters) for old readers and filename*=UTF-8''… with the name itself.
std::string downloadDisposition(std::string_view name);

}  // namespace vemora
