#include "backfill/backfill_run.h"

#include <optional>
#include <unordered_set>

#include "backfill/backfill_houses.h"
#include "core/text_forms.h"
#include "core/log.h"
#include "core/text.h"
#include "erp/address_writer.h"
#include "erp/erp_lists.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"
#include "geocode/geocode_services.h"
#include "journal/write_journal.h"

namespace vemora {
namespace {

constexpr std::string_view kCredentialsRequired =
    "ERP URL and key required (erp_url/erp_key or .env ERP_URL/ERP_KEY)";

// The backfill's lists are all "data" lists.
const erpItemsOf kDataItems = static_cast<erpItemsOf>(&erpDataItems);

erpParams with(erpParams params, std::initializer_list<std::pair<const std::string, std::string>> more) {
  for (const auto& [name, value] : more) params[name] = value;
  return params;
}

// An object's identifier as the ERP wrote it; "" when it has none, and also, with a log line,
// when the member holds something that is no identifier.
std::string idOf(const Json& object, std::string_view member, std::string_view what) {
  auto id = erpIDMember(object, member);
  if (!id) logf("skip {}: {}={} is not an ERP id", what, member, quoteText(memberString(object, member)));
  return id.value_or("");
}

size_t dataCount(const Json& answer) {
  auto data = answer.find("data");
  if (data == answer.end() || !(data->is_object() || data->is_array())) return 0;
  return data->size();
}

constexpr std::string_view kGUIDComment = "GAR house GUID: ";

// The register's house GUID the push wrote into the house's comment; "" when there is none.
std::string guidOfComment(const Json& house) {
  std::string comment = erpTextField(house, "comment");
  size_t at = comment.find(kGUIDComment);
  if (at == std::string::npos) return "";
  return trimSpace(comment.substr(at + kGUIDComment.size()));
}

// The run's rows in the journal of writes. Once the journal cannot take a row, the run stops:
// nothing more is written into the ERP unrecorded.
class backfillRecorder {
 public:
  backfillRecorder(WriteJournal* journal, long long runID) : journal_(journal), runID_(runID) {}

  // Records the row of a house; false when the journal refused it (the failure then set).
  bool record(const Json& house, const backfillCurrentHouse& current, journalRow row) {
    if (!journal_) return true;
    row.houseGUID = guidOfComment(house);
    row.address = current.FullName;
    row.erpBuildingID = current.BuildingID;
    auto written = journal_->record(runID_, row);
    if (written) return true;
    if (failure_.empty()) {
      failure_ = fmt::format("Журнал записей в ERP не записывается ({}): заполнение остановлено; координаты здания "
                             "{} записаны в ERP, но не в журнал",
                             written.error(), current.BuildingID);
    }
    return false;
  }
  const std::string& failure() const { return failure_; }

 private:
  WriteJournal* journal_;
  long long runID_;
  std::string failure_;
};

// The state of one walk: what the run has counted and which buildings it has handled.
class backfillWalk {
 public:
  backfillWalk(const CancelToken& cancel, const HttpClient& client, const GeocoderConfig& geo, geocodeRun& geocoding,
               const backfillERPRequest& req, long long limit, const erpIntegrator& erp, BackfillERPResult& stats,
               BackfillRegistry::Entry& progress, backfillRecorder& journal)
      : cancel_(cancel), client_(client), geo_(geo), geocoding_(geocoding), req_(req), limit_(limit), erp_(erp),
        stats_(stats), progress_(progress), journal_(journal),
        base_{{"is_disable_hidden", "1"}, {"limit", std::to_string(limit)}} {}

  // The first list the ERP could not give, in the operator's words ("" when none): with
  // nothing received at all it is the run's failure.
  const std::string& listFailure() const { return listFailure_; }

  void streetMode() {
    auto street = checkedCall("get_street", {{"is_disable_hidden", "1"}, {"id", req_.StreetID}},
                              "данные улицы " + named("", req_.StreetID));
    std::string name = street.empty() ? "" : erpTextField(street.front(), "name");
    street.clear();
    auto houses = streetHouses(req_.CityID, "", req_.StreetID, name);
    received(houses.size());
    houseLoop(houses);
  }

  // A city list the ERP could not give ends the run with the cause (the listFailure, with
  // nothing received): never "ok" with nothing done.
  void allCities() {
    auto cities = wholeList("get_city", base_, "список населённых пунктов");
    if (!listFailure_.empty()) return;
    for (const Json& city : cities) {
      if (stopped()) return;
      std::string id = idOf(city, "id", "city");
      if (!id.empty()) cityWalk(id, erpTextField(city, "name"));
    }
  }

  // `cityName` only names the settlement in the operator's messages; "" when unknown.
  void cityWalk(const std::string& cityID, const std::string& cityName = "") {
    std::string city = named(cityName, cityID);
    {
      auto houses = wholeList("get_house", with(base_, {{"city_id", cityID}}), "список домов населённого пункта " + city);
      received(houses.size());
      if (!houseLoop(houses)) return;
    }
    if (stopped()) return;
    auto streets = wholeList("get_street", with(base_, {{"city_id", cityID}}), "список улиц населённого пункта " + city);
    for (const Json& street : streets) {
      if (stopped()) return;
      std::string id = idOf(street, "id", "street");
      if (id.empty()) continue;
      auto houses = streetHouses(cityID, city, id, erpTextField(street, "name"));
      received(houses.size());
      if (!houseLoop(houses)) return;
    }
  }

 private:
  // An ERP object in the operator's messages: its name in quotes, else its id.
  static std::string named(const std::string& name, const std::string& id) {
    return name.empty() ? "с id " + id : "«" + name + "»";
  }

  // One call for a list of at most one item; its failure is kept as a list failure.
  // `what` names what was asked for in the operator's words ("данные улицы «Ленина»").
  std::vector<Json> checkedCall(std::string_view action, const erpParams& params, const std::string& what) {
    auto answer = erp_.apiCallChecked(&cancel_, "address", action, params);
    if (answer) return erpDataItems(std::move(*answer));
    listFailed(action, params, what, answer.error().text);
    return {};
  }

  // Every item of a list, read in pages of the run's limit. A list the ERP could not give is
  // empty and kept as a failure; one that the ERP would not page through is read as far as it
  // went, and the operator is told which list (`what`, in the operator's words) and how far.
  std::vector<Json> wholeList(std::string_view action, const erpParams& params, const std::string& what) {
    auto list = readWholeList(erp_, &cancel_, action, params, limit_, kDataItems);
    if (!list) {
      listFailed(action, params, what, list.error().text);
      return {};
    }
    if (list->truncated) {
      warn(action, params,
           fmt::format("ERP не листает {} дальше первых {} записей: прочитаны только они", what, list->items.size()));
    }
    return std::move(list->items);
  }

  // A failed list is a warning, and the first one the listFailure; a call cut short by the
  // cancellation is neither.
  void listFailed(std::string_view action, const erpParams& params, const std::string& what,
                  const std::string& error) {
    if (cancel_.cancelled()) return;
    std::string text = "ERP не отдал " + what + ": " + error;
    if (listFailure_.empty()) listFailure_ = text;
    warn(action, params, std::move(text));
  }

  // The houses of street `streetID`: "get_house" by street (with the city when known), and when
  // city and street name are known also by name within the city; each list keeps only the
  // houses attached to the street, and the second is merged after the first without repeats.
  // `city` names the settlement in the operator's messages ("" when the walk has none).
  std::vector<Json> streetHouses(const std::string& cityID, const std::string& city, const std::string& streetID,
                                 const std::string& streetName) {
    std::string street = "улицы " + named(streetName, streetID);
    std::string ofCity = cityID.empty() ? "" : " населённого пункта " + (city.empty() ? named("", cityID) : city);
    // Some ERP configurations answer a street without its city with empty "data".
    erpParams byStreet = with(base_, {{"street_id", streetID}});
    if (!cityID.empty()) byStreet["city_id"] = cityID;
    auto first = wholeList("get_house", byStreet, "список домов " + street + ofCity);
    filterHousesForStreet(first, streetID);
    if (cityID.empty() || streetName.empty()) return first;
    auto second = wholeList("get_house", with(base_, {{"city_id", cityID}, {"name", streetName}, {"is_like", "1"}}),
                            "список домов" + ofCity + " по названию улицы «" + streetName + "»");
    filterHousesForStreet(second, streetID);
    if (second.empty()) return first;
    if (first.empty()) return second;
    return mergeStreetHouses(std::move(first), std::move(second));
  }

  // Cancelled by the client, the ERP refused the key or kept failing the same way, a geocoder
  // refused further requests, or the journal could not take a row.
  bool stopped() const {
    return cancel_.cancelled() || erp_.stopCause().has_value() || geocoding_.stopCause().has_value() ||
           !journal_.failure().empty();
  }

  // False when the walk was stopped before a house.
  bool houseLoop(const std::vector<Json>& houses) {
    for (const Json& house : houses) {
      if (stopped()) return false;
      houseStep(house);
    }
    return true;
  }

  void received(size_t count) {
    stats_.HousesFromERP += static_cast<long long>(count);
    progress_.publish(stats_, nullptr);
  }

  // The operator gets `text`; the log also names the call and its parameters.
  void warn(std::string_view action, const erpParams& params, std::string text) {
    logLine(fmt::format("warning {} {}: {}", action, formatParamsV(params), text));
    stats_.Warnings.push_back(std::move(text));
    progress_.publish(stats_, nullptr);
  }

  void count(long long BackfillERPResult::*counter, const backfillCurrentHouse* current = nullptr) {
    ++(stats_.*counter);
    progress_.publish(stats_, current);
  }

  void houseStep(const Json& house) {
    if (cancel_.cancelled()) return;
    std::string building = idOf(house, "building_id", "house");
    if (building.empty()) return;
    if (!handled_.insert(building).second) return count(&BackfillERPResult::Dedup);
    if (houseHasCoordinates(house, req_.WithPolygon)) return count(&BackfillERPResult::SkipHasCoord);
    backfillCurrentHouse current{building, erpTextField(house, "full_name")};
    progress_.publish(stats_, &current);
    if (req_.WithSubscribersOnly) {
      bool subscribed = erpHouseHasCustomersByCustomerAPI(cancel_, erp_, house);
      // A lookup cut short says nothing of the house: it is not counted.
      if (stopped()) return;
      if (!subscribed) return count(&BackfillERPResult::SkipNoSubscribers);
    }
    if (current.FullName.empty()) {
      logf("skip building_id={}: empty full_name", building);
      return count(&BackfillERPResult::SkipNoAddr);
    }
    long long asked = geocoding_.calls();
    geocodeResult geo =
        geocodeStreet(geo_, client_, geocoding_, backfillGeocodeQuery(req_.GeocodeCountryPrefix, current.FullName));
    bool kept = geocoding_.calls() == asked && geocoding_.fromCache() > stats_.FromCache;
    stats_.FromCache = geocoding_.fromCache();
    // The last look at the cancellation before the write: once sent, a write is waited for.
    if (stopped()) return;
    if (geo.succeeded()) {
      writeCoordinates(house, current, geo);
    } else {
      logf("geocode {} building_id={} {}: {}", geo.approximate ? "approximate" : "fail", building,
           quoteText(current.FullName), geo.errText);
      journalRow missed{.outcome = rowOutcome::skipped, .error = "геокодер: " + geo.errText};
      if (req_.DryRun || journal_.record(house, current, std::move(missed))) {
        count(geo.approximate ? &BackfillERPResult::GeoApprox : &BackfillERPResult::GeoErr, &current);
      }
    }
    // The house is done: the pauses show no current house, and a cancellation cuts them short.
    progress_.publish(stats_, nullptr);
    // An answer kept from an earlier run asked no service: there is nothing to pace.
    if (kept) return;
    geocodeSleeper sleep = sleepUntilCancelled(cancel_);
    geocodeThrottlePause(geo_, sleep);
    sleepAfterHouse(geo_, req_.SleepMs, sleep);
  }

  void writeCoordinates(const Json& house, const backfillCurrentHouse& current, const geocodeResult& geo) {
    std::string coord = encodeBuildingCoordString(req_.WithPolygon, *geo.lat, *geo.lon);
    if (req_.DryRun) {
      logf("dry-run building_id={} {} ← {}", current.BuildingID, coord, quoteText(current.FullName));
      return;
    }
    // Not bound to the cancellation: a write cut off on this side may be done on the ERP's,
    // and the count would fall short of it. The client's time limit bounds the wait.
    erpWriteOutcome written = erp_.write(nullptr, "address", "edit_building_coord",
                                         {{"id", current.BuildingID}, {"coord", coord}});
    journalRow row;
    if (written.done()) {
      logf("ok building_id={} {}", current.BuildingID, coord);
      row.coordinates = journalPoint{*geo.lat, *geo.lon, geo.source, geo.precision};
      row.previousCoordinates = erpCoordinatesText(house);
    } else {
      logf("edit_building_coord fail building_id={}: {}", current.BuildingID, written.failure);
      row.outcome = rowOutcome::error;
      row.error = written.failure;
    }
    // Counted only once recorded.
    if (!journal_.record(house, current, std::move(row))) return;
    count(written.done() ? &BackfillERPResult::OK : &BackfillERPResult::EditErr, &current);
  }

  const CancelToken& cancel_;
  const HttpClient& client_;
  const GeocoderConfig& geo_;
  geocodeRun& geocoding_;
  const backfillERPRequest& req_;
  long long limit_;
  const erpIntegrator& erp_;
  BackfillERPResult& stats_;
  BackfillRegistry::Entry& progress_;
  backfillRecorder& journal_;
  erpParams base_;
  std::unordered_set<std::string> handled_;
  std::string listFailure_;
};

}  // namespace

bool erpHouseHasCustomersByCustomerAPI(const CancelToken& cancel, const erpIntegrator& erp, const Json& house) {
  std::vector<std::string> candidates;
  std::string id = erpIDMember(house, "id").value_or("");
  if (!id.empty()) candidates.push_back(id);
  std::string building = erpIDMember(house, "building_id").value_or("");
  if (!building.empty() && building != id) candidates.push_back(building);
  for (const std::string& candidate : candidates) {
    if (cancel.cancelled()) return false;
    Json answer = erp.apiCall(&cancel, "customer", "get_customers_id", {{"limit", "1"}, {"house_id", candidate}});
    if (dataCount(answer) > 0) return true;
  }
  return false;
}

namespace {

journalRun backfillRunRecord(const std::string& url, const backfillERPRequest& req, std::string_view mode) {
  journalRun run;
  run.kind = runKind::backfill;
  run.erpHost = urlHost(url);
  run.scope.level = mode == "street" ? "street" : mode == "city" ? "settlement" : "region";
  run.scope.cityObjectID = req.CityID;
  run.scope.streetObjectID = req.StreetID;
  run.options = {true, req.WithPolygon, false};
  return run;
}

// How the run ended, for its journal record.
void endRun(WriteJournal* journal, long long runID, const CancelToken& cancel, const BackfillERPResult& stats) {
  if (!journal || runID == 0) return;
  if (cancel.cancelled()) {
    (void)journal->endRun(runID, runState::stopped, "остановлено оператором");
  } else if (!stats.ERPError.empty()) {
    (void)journal->endRun(runID, runState::error, stats.ERPError);
  } else {
    (void)journal->endRun(runID, runState::done, "");
  }
}

}  // namespace

std::string execBackfillERP(const CancelToken& cancel, const HttpClient& client, const EnvSettings& settings,
                            const GeocoderConfig& geo, const backfillERPRequest& req, BackfillERPResult& stats,
                            BackfillRegistry& registry, WriteJournal* journal, GeocodeServices* geocoding) {
  stats.DryRun = req.DryRun;
  std::string url = trimSpace(req.ERPURL.empty() ? settings.ERPURL : req.ERPURL);
  std::string key = trimSpace(req.ERPKey.empty() ? settings.ERPKey : req.ERPKey);
  if (url.empty() || key.empty()) return std::string(kCredentialsRequired);
  long long limit = req.Limit < 1 ? kDefaultBackfillLimit : req.Limit;
  if (auto ready = coordinatesGeocoderReady(geo); !ready.ready) return ready.message;
  if (cancel.cancelled()) return std::string(kBackfillCancelledText);

  erpIntegrator erp(url, key, client);
  std::string mode = !req.StreetID.empty() ? "street" : !req.CityID.empty() ? "city" : "all_cities";
  long long running = 0;
  auto progress = registry.enter(mode, req.CityID, req.StreetID, &running);
  if (!progress) return fmt::format("{} (запуск {})", kBackfillBusyText, running);
  // A dry run writes nothing into the ERP, so there is nothing to journal.
  if (req.DryRun) journal = nullptr;
  std::optional<WriteJournal::Hold> hold;
  if (journal) {
    auto runID = journal->startRun(backfillRunRecord(url, req, mode));
    if (!runID) return journalUnavailableText(runID.error());
    stats.RunID = *runID;
    hold.emplace(*journal, *runID);
  }
  backfillRecorder recorder(journal, stats.RunID);
  BackfillRegistry::Entry& entry = *progress;
  geocodeRun geocoder(geocoding, {.useCache = !req.IgnoreSavedCoordinates,
                                  .stop = [&cancel] { return cancel.cancelled(); },
                                  .waiting = [&entry](bool yes) { entry.waiting(yes); }});
  backfillWalk walk(cancel, client, geo, geocoder, req, limit, erp, stats, *progress, recorder);
  if (mode == "street") {
    walk.streetMode();
  } else if (mode == "city") {
    walk.cityWalk(req.CityID);
  } else {
    walk.allCities();
  }
  if (!recorder.failure().empty()) stats.ERPError = recorder.failure();
  if (auto cause = erp.stopCause(); cause && stats.ERPError.empty()) stats.ERPError = *cause;
  if (auto cause = geocoder.stopCause(); cause && stats.ERPError.empty()) stats.ERPError = *cause;
  if (stats.ERPError.empty() && stats.HousesFromERP == 0 && !cancel.cancelled()) stats.ERPError = walk.listFailure();
  endRun(journal, stats.RunID, cancel, stats);
  if (cancel.cancelled()) return std::string(kBackfillCancelledText);
  if (!stats.ERPError.empty()) {
    logf("backfill-erp-coords stopped: {}", stats.ERPError);
    return stats.ERPError;
  }
  logf("backfill-erp-coords done: ok={} skip_coord={} skip_no_subs={} skip_addr={} geo_err={} geo_approx={} "
       "edit_err={} dedup={} dry_run={}",
       stats.OK, stats.SkipHasCoord, stats.SkipNoSubscribers, stats.SkipNoAddr, stats.GeoErr, stats.GeoApprox,
       stats.EditErr, stats.Dedup, formatBool(stats.DryRun));
  return "";
}

}  // namespace vemora
