// The in-memory region index against the searches' statements: for any search, an answer
// the index gives is byte for byte the statement's. The first byte picks one of the region
// shapes (written once per process from a fixed seed); the rest picks searches, and a name
// is either built from known fragments or taken raw from the input.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "../unit/region_index_differential.h"
#include "fuzz_support.h"

namespace {

using namespace vemora;

struct Region {
  std::unique_ptr<SqliteDB> db;
  std::unique_ptr<RegionIndex> index;
};

Region& regionOf(differential::Shape shape) {
  static fuzz::ScratchDir dir;
  static Region regions[4];
  Region& r = regions[static_cast<int>(shape)];
  if (!r.db) {
    std::mt19937 rng(static_cast<uint32_t>(shape) + 11);
    std::string path = dir.file("gar_" + std::to_string(static_cast<int>(shape)) + ".sqlite");
    differential::writeRandomRegion(path, shape, [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); });
    auto db = SqliteDB::open(path, std::nullopt);
    FUZZ_CHECK(db.has_value());
    r.db = std::move(*db);
    auto lease = r.db->acquire();
    FUZZ_CHECK(lease.has_value());
    auto index = RegionIndex::build(**lease, CancelToken());
    FUZZ_CHECK(index.has_value());
    r.index = std::move(*index);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Region& region = regionOf(static_cast<differential::Shape>(data[0] % 4));
  size_t at = 1;
  differential::Pick pick = [&](uint32_t n) { return at < size ? data[at++] % n : 0; };
  auto lease = region.db->acquire();
  FUZZ_CHECK(lease.has_value());
  while (at < size) {
    SearchInput in = differential::pickSearch(pick);
    if (pick(2) == 1) {
      size_t wanted = pick(17);
      size_t len = std::min(wanted, size - at);
      in.name.assign(reinterpret_cast<const char*>(data + at), len);
      at += len;
    }
    if (searchLacksRequired(in)) continue;
    std::string difference = differential::compareAnswers(**lease, *region.index, in);
    if (!difference.empty()) std::fprintf(stderr, "%s\n", difference.c_str());
    FUZZ_CHECK(difference.empty());
  }
  return 0;
}
