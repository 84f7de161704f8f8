#include "backfill/backfill_run.h"

#include <unordered_set>

#include "backfill/backfill_houses.h"
#include "core/text_forms.h"
#include "core/log.h"
#include "core/text.h"
#include "erp/address_writer.h"
#include "erp/erp_lists.h"
#include "geocode/geocode_dispatch.h"
#include "geocode/geocode_pause.h"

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

// The state of one walk: what the run has counted and which buildings it has handled.
class backfillWalk {
 public:
  backfillWalk(const CancelToken& cancel, const HttpClient& client, const geocoderConfig& geo,
               const backfillERPRequest& req, long long limit, const erpIntegrator& erp, BackfillERPResult& stats,
               BackfillRegistry::Entry& progress)
      : cancel_(cancel), client_(client), geo_(geo), req_(req), limit_(limit), erp_(erp), stats_(stats),
        progress_(progress), base_{{"is_disable_hidden", "1"}, {"limit", std::to_string(limit)}} {}

  // The first list the ERP could not give ("" when none): with nothing received at all it is
  // the run's failure.
  const std::string& listFailure() const { return listFailure_; }

  void streetMode() {
    auto street = checkedCall("get_street", {{"is_disable_hidden", "1"}, {"id", req_.StreetID}});
    std::string name = street.empty() ? "" : erpTextField(street.front(), "name");
    street.clear();
    auto houses = streetHouses(req_.CityID, req_.StreetID, name);
    received(houses.size());
    houseLoop(houses);
  }

  // A city list the ERP could not give ends the run with the cause: never "ok" with nothing done.
  void allCities() {
    auto cities = wholeList("get_city", base_, "get_city");
    if (!listFailure_.empty()) {
      stats_.ERPError = listFailure_;
      return;
    }
    for (const Json& city : cities) {
      if (stopped()) return;
      std::string id = idOf(city, "id", "city");
      if (!id.empty()) cityWalk(id);
    }
  }

  void cityWalk(const std::string& cityID) {
    {
      auto houses = wholeList("get_house", with(base_, {{"city_id", cityID}}), "get_house city_id=" + cityID);
      received(houses.size());
      if (!houseLoop(houses)) return;
    }
    if (stopped()) return;
    auto streets = wholeList("get_street", with(base_, {{"city_id", cityID}}), "get_street city_id=" + cityID);
    for (const Json& street : streets) {
      if (stopped()) return;
      std::string id = idOf(street, "id", "street");
      if (id.empty()) continue;
      auto houses = streetHouses(cityID, id, erpTextField(street, "name"));
      received(houses.size());
      if (!houseLoop(houses)) return;
    }
  }

 private:
  // One call for a list of at most one item; its failure is kept as a list failure.
  std::vector<Json> checkedCall(std::string_view action, const erpParams& params) {
    auto answer = erp_.apiCallChecked(&cancel_, "address", action, params);
    if (answer) return erpDataItems(std::move(*answer));
    listFailed(action, params, answer.error().text);
    return {};
  }

  // Every item of a list, read in pages of the run's limit. A list the ERP could not give is
  // empty and kept as a failure; one that the ERP would not page through is read as far as it
  // went, and the operator is told which list (`what`) and how far.
  std::vector<Json> wholeList(std::string_view action, const erpParams& params, std::string_view what) {
    auto list = readWholeList(erp_, &cancel_, action, params, limit_, kDataItems);
    if (!list) {
      listFailed(action, params, list.error().text);
      return {};
    }
    if (list->truncated) {
      warn(fmt::format("ERP не листает список {} дальше первых {} записей: прочитаны только они", what,
                       list->items.size()));
    }
    return std::move(list->items);
  }

  // A failed list is a warning, and the first one the listFailure; a call cut short by the
  // cancellation is neither.
  void listFailed(std::string_view action, const erpParams& params, const std::string& error) {
    if (cancel_.cancelled()) return;
    if (listFailure_.empty()) listFailure_ = error;
    warn(fmt::format("{} {}: {}", action, formatParamsV(params), error));
  }

  // The houses of street `streetID`: "get_house" by street (with the city when known), and when
  // city and street name are known also by name within the city; each list keeps only the
  // houses attached to the street, and the second is merged after the first without repeats.
  std::vector<Json> streetHouses(const std::string& cityID, const std::string& streetID,
                                 const std::string& streetName) {
    // Some ERP configurations answer a street without its city with empty "data".
    erpParams byStreet = with(base_, {{"street_id", streetID}});
    if (!cityID.empty()) byStreet["city_id"] = cityID;
    auto first = wholeList("get_house", byStreet, "get_house street_id=" + streetID);
    filterHousesForStreet(first, streetID);
    if (cityID.empty() || streetName.empty()) return first;
    auto second = wholeList("get_house", with(base_, {{"city_id", cityID}, {"name", streetName}, {"is_like", "1"}}),
                            fmt::format("get_house city_id={} name={}", cityID, quoteText(streetName)));
    filterHousesForStreet(second, streetID);
    if (second.empty()) return first;
    if (first.empty()) return second;
    return mergeStreetHouses(std::move(first), std::move(second));
  }

  // Cancelled by the client, or the ERP refused the key or kept failing the same way.
  bool stopped() const { return cancel_.cancelled() || erp_.stopCause().has_value(); }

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

  void warn(std::string text) {
    logLine("warning " + text);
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
    geocodeResult geo = geocodeStreet(geo_, client_, backfillGeocodeQuery(req_.GeocodeCountryPrefix, current.FullName));
    // The last look at the cancellation before the write: once sent, a write is waited for.
    if (stopped()) return;
    if (geo.succeeded()) {
      writeCoordinates(current, encodeBuildingCoordString(req_.WithPolygon, *geo.lat, *geo.lon));
    } else if (geo.approximate) {
      logf("geocode approximate building_id={} {}: {}", building, quoteText(current.FullName), geo.errText);
      count(&BackfillERPResult::GeoApprox, &current);
    } else {
      logf("geocode fail building_id={} {}: {}", building, quoteText(current.FullName), geo.errText);
      count(&BackfillERPResult::GeoErr, &current);
    }
    // The house is done: the pauses show no current house, and a cancellation cuts them short.
    progress_.publish(stats_, nullptr);
    geocodeSleeper sleep = sleepUntilCancelled(cancel_);
    geocodeThrottlePause(geo_, sleep);
    sleepAfterHouse(geo_, req_.SleepMs, sleep);
  }

  void writeCoordinates(const backfillCurrentHouse& current, const std::string& coord) {
    if (req_.DryRun) {
      logf("dry-run building_id={} {} ← {}", current.BuildingID, coord, quoteText(current.FullName));
      return;
    }
    // Not bound to the cancellation: a write cut off on this side may be done on the ERP's,
    // and the count would fall short of it. The client's time limit bounds the wait.
    erpWriteOutcome written = erp_.write(nullptr, "address", "edit_building_coord",
                                         {{"id", current.BuildingID}, {"coord", coord}});
    if (!written.done()) {
      logf("edit_building_coord fail building_id={}: {}", current.BuildingID, written.failure);
      return count(&BackfillERPResult::EditErr, &current);
    }
    logf("ok building_id={} {}", current.BuildingID, coord);
    count(&BackfillERPResult::OK, &current);
  }

  const CancelToken& cancel_;
  const HttpClient& client_;
  const geocoderConfig& geo_;
  const backfillERPRequest& req_;
  long long limit_;
  const erpIntegrator& erp_;
  BackfillERPResult& stats_;
  BackfillRegistry::Entry& progress_;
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

std::string execBackfillERP(const CancelToken& cancel, const HttpClient& client, const envSettings& settings,
                            const geocoderConfig& geo, const backfillERPRequest& req, BackfillERPResult& stats,
                            BackfillRegistry& registry) {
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
  backfillWalk walk(cancel, client, geo, req, limit, erp, stats, *progress);
  if (mode == "street") {
    walk.streetMode();
  } else if (mode == "city") {
    walk.cityWalk(req.CityID);
  } else {
    walk.allCities();
  }
  if (cancel.cancelled()) return std::string(kBackfillCancelledText);
  if (auto cause = erp.stopCause()) stats.ERPError = *cause;
  if (stats.ERPError.empty() && stats.HousesFromERP == 0) stats.ERPError = walk.listFailure();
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
