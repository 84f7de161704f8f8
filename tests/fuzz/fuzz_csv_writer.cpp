// The CSV writer: any cells, written as records with ";" and read back by a strict reader,
// give the same cells, and a field is quoted exactly when the quoting rule asks for it.
// The input is cut into cells at NUL bytes; the first byte says how many cells make a record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "core/csv_writer.h"

namespace {

struct Cell {
  std::string text;
  bool quoted = false;
};
using Record = std::vector<Cell>;

// Records separated by LF, fields by ";". A quoted field runs to its closing quote ("" is a
// quote inside it) and must be followed by ";" or the end of the record; a bare field holds no
// quote and no CR. Anything else, or text after the last LF, is refused.
std::optional<std::vector<Record>> readStrictCsv(std::string_view text) {
  std::vector<Record> records;
  size_t i = 0;
  while (i < text.size()) {
    Record record;
    for (;;) {
      Cell cell;
      if (i < text.size() && text[i] == '"') {
        cell.quoted = true;
        for (++i;; ++i) {
          if (i >= text.size()) return std::nullopt;
          if (text[i] != '"') {
            cell.text.push_back(text[i]);
          } else if (i + 1 < text.size() && text[i + 1] == '"') {
            cell.text.push_back('"');
            ++i;
          } else {
            ++i;
            break;
          }
        }
      } else {
        while (i < text.size() && text[i] != ';' && text[i] != '\n') {
          if (text[i] == '"' || text[i] == '\r') return std::nullopt;
          cell.text.push_back(text[i++]);
        }
      }
      record.push_back(std::move(cell));
      if (i >= text.size()) return std::nullopt;  // every record ends with LF
      if (text[i++] == '\n') break;
      if (text[i - 1] != ';') return std::nullopt;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t perRecord = data[0] % 4 + 1;
  std::vector<std::string_view> cells = vemora::splitOn(vemora::fuzz::bytesOf(data + 1, size - 1), '\0');

  std::string out;
  std::vector<std::vector<std::string_view>> written;
  for (size_t at = 0; at < cells.size(); at += perRecord) {
    std::vector<std::string_view> fields(cells.begin() + at, cells.begin() + std::min(cells.size(), at + perRecord));
    vemora::appendCsvRecord(out, fields);
    written.push_back(std::move(fields));
  }

  auto read = readStrictCsv(out);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->size() == written.size());
  for (size_t r = 0; r < written.size(); ++r) {
    FUZZ_CHECK((*read)[r].size() == written[r].size());
    for (size_t c = 0; c < written[r].size(); ++c) {
      FUZZ_CHECK((*read)[r][c].text == written[r][c]);
      FUZZ_CHECK((*read)[r][c].quoted == vemora::csvFieldNeedsQuotes(written[r][c]));
    }
  }
  return 0;
}
