/*
 * Builds the record a push run starts with, turns a row's result into a journal row and stores it.
 * At the first row the journal cannot take, the recorder keeps a message and raises a flag that is
 * never lowered. It does not itself refuse later rows: they are still offered to the journal if a
 * worker brings them.
 */
#include "erp/push_journal.h"

#include <filesystem>

#include "core/text.h"
#include "core/utf8_path.h"

namespace vemora {

journalRun pushRunRecord(runKind kind, const std::string& erpURL, const pushSelection& selection,
                         const std::string& regionFile, const erpRow& firstRow, const pushOptions& options) {
  journalRun run;
  run.kind = kind;
  run.erpHost = urlHost(trimSpace(erpURL));
  run.regionCode = selection.regionCode;
  // Keeps only the last part of the path: "data/regions/77.sqlite" becomes "77.sqlite".
  run.regionFile = regionFile.empty() ? "" : utf8Text(utf8Path(regionFile).filename());
  run.scope.cityObjectID = selection.cityObjectID;
  run.scope.streetObjectID = selection.streetObjectID;
  // The narrowest id decides: with both a street and a settlement id the level is "street".
  run.scope.level = !selection.streetObjectID.empty() ? "street"
                    : !selection.cityObjectID.empty() ? "settlement"
                                                      : "region";
  // In a push of a whole region the first row's settlement is just one of many, so a name is kept
  // only where the scope fixes its id.
  if (!selection.cityObjectID.empty()) run.scope.cityName = trimSpace(firstRow.CityName);
  if (!selection.streetObjectID.empty()) run.scope.streetName = trimSpace(firstRow.StreetName);
  run.options = {options.withCoordinates, options.withPolygon, options.overwriteCoords};
  return run;
}

namespace {

// Compares the status text itself; one that matches nothing here is journalled as an error.
rowOutcome outcomeOf(const std::string& status) {
  if (status == kStatusAdded) return rowOutcome::added;
  if (status == kStatusExists) return rowOutcome::exists;
  if (status.starts_with("Skipped") || status == kStatusCancelled) return rowOutcome::skipped;
  return rowOutcome::error;
}

}  // namespace

std::optional<journalEntry> journalEntryOf(const erpRow& row, const rowResult& result) {
  bool cancelled = result.status == kStatusCancelled;
  if (cancelled && result.writes.created.empty()) return std::nullopt;
  journalEntry entry;
  journalRow& r = entry.row;
  r.houseGUID = row.HouseGUID;
  r.houseObjectID = row.HouseObjectID;
  r.address = result.addr;
  r.outcome = outcomeOf(result.status);
  if (r.outcome == rowOutcome::error || r.outcome == rowOutcome::skipped) r.error = result.status;
  // Replaces the status text that the line above has just stored, since a cancelled row counts as
  // skipped.
  if (cancelled) r.error = "остановлено до записи дома";
  // The note follows an existing text after "; " and stands alone otherwise, so even an added
  // house can have text in this field.
  if (!result.note.empty()) r.error += (r.error.empty() ? "" : "; ") + result.note;
  r.erpBuildingID = result.writes.buildingID;
  r.created = result.writes.created;
  if (const auto& c = result.writes.coordinates) {
    r.coordinates = journalPoint{c->point.lat, c->point.lon, c->geocoder, c->precision};
  }
  r.previousCoordinates = result.writes.previousCoordinates;
  entry.counted = !cancelled;
  return entry;
}

bool pushRunRecorder::record(const erpRow& row, const rowResult& result) {
  auto entry = journalEntryOf(row, result);
  if (!entry) return true;
  auto written = journal_.record(runID_, entry->row, entry->counted);
  if (written) return true;
  std::lock_guard lock(mu_);
  // Several workers may fail at once: the exchange lets only the first set the message, and the
  // lock keeps failure() from seeing the flag before the message is there.
  if (!failed_.exchange(true)) {
    failure_ = "Журнал записей в ERP не записывается (" + written.error() +
               "): загрузка остановлена; дом записан в ERP, но не в журнал: " + result.addr;
  }
  return false;
}

std::optional<std::string> pushRunRecorder::failure() const {
  std::lock_guard lock(mu_);
  if (!failed_) return std::nullopt;
  return failure_;
}

}  // namespace vemora
