/*
 * Pins down the exact bytes of exported CSV and the compact storage of rows. The expected lines
 * are compared through a helper that starts from an empty buffer, so the line end is checked along
 * with the quoting. Row storage is fed field by field, the column count given to the constructor
 * marking where a row ends, and a Reader then hands the rows back in the order they were added.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "query/import_cells.h"
#include "query/compact_rows.h"
#include "core/csv_writer.h"
#include "query/listing_import.h"

using namespace vemora;

namespace {

std::string record(std::vector<std::string_view> fields) {
  std::string out;
  appendCsvRecord(out, fields);
  return out;
}

}  // namespace

TEST(CsvWriter, QuotingRule) {
  struct Case {
    std::string field, want;
  } cases[] = {
      {"", ""},
      {"Ленина", "Ленина"},
      {"ул Садовая; участок 2", "\"ул Садовая; участок 2\""},
      {"Совхоза \"Победа\"", "\"Совхоза \"\"Победа\"\"\""},
      {"\"", "\"\"\"\""},
      {" 1", "\" 1\""},
      {"\t1", "\"\t1\""},
      {"\u00a0Набережная", "\"\u00a0Набережная\""},  // Unicode white space counts
      {"\u3000x", "\"\u3000x\""},
      {"\ufeffx", "\ufeffx"},                        // the byte-order mark does not
      {"1 ", "1 "},                                  // only a leading blank quotes
      {"a\nb", "\"a\nb\""},                          // LF kept inside quotes
      {"a\rb", "\"a\rb\""},                          // CR kept too
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"55.7512345,37.6123456", "55.7512345,37.6123456"},  // a comma is no separator here
      {"\xff bad", "\xff bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(record({c.field}), c.want + "\n") << c.field;
}

TEST(CsvWriter, RecordsJoinWithSemicolonAndEndWithLF) {
  EXPECT_EQ(record({"Москва", "", "5", ""}), "Москва;;5;\n");
  EXPECT_EQ(record({""}), "\n");
  std::string out;
  appendCsvField(out, "a,b", ',');
  EXPECT_EQ(out, "\"a,b\"");  // the separator is a parameter
}

TEST(CsvDownload, FileNameAndCoordinateCell) {
  // std::tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
  std::tm t{};
  t.tm_year = 125;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 2;
  EXPECT_EQ(importFileName("3.19", {"Тверь", "ул Ленина"}, t), "addresses_3.19_Тверь_ул Ленина_2025-03-07-09-05-02.csv");
  // Without a code or any address parts, the words for the whole region take their place.
  EXPECT_EQ(importFileName("", {}, t), "addresses_весь регион_2025-03-07-09-05-02.csv");
  EXPECT_EQ(formatCoordinateCell(55.75, 37.6173), "55.7500000,37.6173000");
  // Seven decimals are written: -33.868820123 is cut to -33.8688201 and -151.2093 is padded with
  // zeros.
  EXPECT_EQ(formatCoordinateCell(-33.868820123, -151.2093), "-33.8688201,-151.2093000");
}

TEST(CompactRows, RoundTripAcrossBlocksAndLongFields) {
  CompactRows rows(3, 64);  // tiny blocks: fields land in many of them
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 200; ++i) {
    // The third field grows by three bytes per row, up to 597, so it starts empty, soon outgrows a
    // 64-byte block and needs sizes of different magnitude.
    std::vector<std::string> row = {std::to_string(i), i % 7 == 0 ? "" : "ул Ленина", std::string(i * 3, 'x')};
    for (const auto& f : row) rows.add(f);
    want.push_back(row);
  }
  EXPECT_EQ(rows.rows(), 200u);
  CompactRows::Reader reader(rows);
  std::string_view got[3];
  size_t n = 0;
  while (reader.next(got)) {
    // Fatal, so that a reader that doesn't stop can't index past the end of want.
    ASSERT_LT(n, want.size());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[n][k]) << n << ":" << k;
    ++n;
  }
  EXPECT_EQ(n, 200u);
}

TEST(CompactRows, HoldsLittleMoreThanTheText) {
  CompactRows rows(4);
  size_t text = 0;
  for (int i = 0; i < 100000; ++i) {
    for (std::string_view f : {"Москва", "Ленина", "12А", ""}) {
      rows.add(f);
      text += f.size();
    }
  }
  // one size byte per field and at most one partly filled block
  EXPECT_LE(rows.bytesReserved(), text + 4 * 100000 + (1u << 20));
}
