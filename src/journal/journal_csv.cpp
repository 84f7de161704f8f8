/*
 * Formats a journal run as CSV text and derives the name of the download. The caller puts
 * journalCsvHead first and then appends one record per row with appendJournalCsvRow; both go
 * through appendRecord, which keeps separators and line ends alike. The file name is put together
 * from the run's kind, scope and start time, then cleaned as a whole.
 */
#include "journal/journal_csv.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/text.h"
#include "core/text_forms.h"
#include "core/csv_writer.h"

namespace vemora {
namespace {

// The order must match the fields array in appendJournalCsvRow; the shared size of 12 guards the
// count, not the order.
constexpr std::array<std::string_view, 12> kHeader{
    "Время", "GUID дома", "ID дома", "Адрес", "Итог", "ID здания в ERP", "Созданные объекты", "Координаты",
    "Геокодер", "Точность", "Прежние координаты", "Ошибка"};

void appendRecord(std::string& out, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(';');
    appendCsvField(out, fields[i]);
  }
  out += "\r\n";
}

std::string createdText(const std::vector<createdObject>& created) {
  std::string text;
  for (const createdObject& o : created) {
    if (!text.empty()) text += ", ";
    // Gives "city Тверь #12, street Ленина" when the second object came back without an id.
    text += o.kind + " " + o.name + (o.id.empty() ? "" : " #" + o.id);
  }
  return text;
}

// Control characters and the characters file systems refuse become "_".
std::string fileNamePart(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters where char is signed: bytes of Cyrillic letters in UTF-8 would be negative
    // and count as control characters.
    bool refused = static_cast<unsigned char>(c) < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    out.push_back(refused ? '_' : c);
  }
  return out;
}

std::string placeOf(const journalRun& run) {
  // A scope whose level lacks its name falls through to the region, so the file name still says
  // something about the place.
  if (run.scope.level == "street" && !run.scope.streetName.empty()) {
    return run.scope.cityName.empty() ? run.scope.streetName : run.scope.cityName + "_" + run.scope.streetName;
  }
  if (run.scope.level == "settlement" && !run.scope.cityName.empty()) return run.scope.cityName;
  return run.regionCode.empty() ? "весь регион" : "регион " + run.regionCode;
}

// "2026-12-18T09:30:12+03:00" → "2026-12-18_0930"
std::string dateOf(std::string_view startedAt) {
  // The slices below reach up to character 16, so a shorter text gives its date part alone.
  if (startedAt.size() < 16) return std::string(startedAt.substr(0, 10));
  return fmt::format("{}_{}{}", startedAt.substr(0, 10), startedAt.substr(11, 2), startedAt.substr(14, 2));
}

}  // namespace

std::string journalCsvHead() {
  std::string out(kCsvBOM);
  appendRecord(out, kHeader);
  return out;
}

void appendJournalCsvRow(std::string& out, const journalRow& row) {
  // These strings live outside the if because fields holds views into them, which must stay valid
  // until appendRecord returns.
  std::string coordinates, geocoder, precision;
  if (row.coordinates) {
    coordinates = formatFloatPlain(row.coordinates->lat) + "," + formatFloatPlain(row.coordinates->lon);
    geocoder = row.coordinates->geocoder;
    precision = row.coordinates->precision;
  }
  std::string created = createdText(row.created);
  std::array<std::string_view, 12> fields{row.time,          row.houseGUID,  row.houseObjectID,
                                          row.address,       rowOutcomeWord(row.outcome), row.erpBuildingID,
                                          created,           coordinates,    geocoder,
                                          precision,         row.previousCoordinates, row.error};
  appendRecord(out, fields);
}

std::string journalFileName(const journalRun& run) {
  std::string_view what = run.kind == runKind::backfill ? "координаты" : "загрузка";
  // Cleaning comes after assembly, so a "/" in a street name becomes "_" too.
  return fileNamePart(fmt::format("журнал_{}_{}_{}.csv", what, placeOf(run), dateOf(run.startedAt)));
}

std::string journalContentDisposition(const journalRun& run) {
  return fmt::format("attachment; filename=\"journal_{}.csv\"; filename*=UTF-8''{}", run.id,
                     headerParamEscape(journalFileName(run)));
}

}  // namespace vemora
