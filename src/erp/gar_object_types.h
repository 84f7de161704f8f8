#pragma once
// The type words of a region's settlements and streets ("д", "пер", "туп"), which gar_data_erp
// leaves out of its names, read once per opened region file from gar_data_addr: without them
// "туп Садовый" and "пер Садовый" of one settlement, or "д Ивановка" and "с Ивановка", would be
// one ERP object. Also whether another settlement of the region, or another street of the
// settlement, has the same own name: only a name nobody else has may be found in the ERP
// written without its type word.
// `garObjectTypes` is immutable once read. `RegionObjectTypes` keeps the one of the open region
// file: its mutex guards the kept value, and is held while a region file is read, so that the
// pages of one push read it once between them.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/cancel.h"
#include "core/sqlite.h"

namespace vemora {

struct erpRow;

class garObjectTypes {
 public:
  static std::expected<garObjectTypes, std::string> read(Connection& conn);

  // Fills the rows' type words and shared-name marks from their settlement and street ids.
  void annotate(std::vector<erpRow>& rows) const;

 private:
  struct object {
    std::string type;
    bool nameShared = false;
  };
  std::unordered_map<std::string, object> cities_;
  std::unordered_map<std::string, object> streets_;
};

class RegionObjectTypes {
 public:
  // The types of the region file open as `generation`, read through `conn` when it is not the
  // one read last. Called with dbMu held for reading. A file whose gar_data_addr lacks the
  // columns gives null (the rows go without type words; logged once); any other failure of the
  // read is the error, and the next caller reads again.
  std::expected<std::shared_ptr<const garObjectTypes>, std::string> of(Connection& conn,
                                                                      unsigned long long generation);

 private:
  std::mutex mu_;
  bool known_ = false;  // types_ is what the file open as generation_ gives
  unsigned long long generation_ = 0;
  std::shared_ptr<const garObjectTypes> types_;
};

}  // namespace vemora
