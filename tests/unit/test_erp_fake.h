#pragma once
// An in-memory ERP behind an erpTransport, for the unit tests of the directory objects, the
// address writer and the push workers: it stores directory objects and houses with their
// parents, answers searches and creations the way the ERP does, refuses a house it already has
// (same parent, number, корпус and строение, without regard to letter case) with "Дом уже
// есть", keeps the coordinates written to a building, records every call, and lets a test
// script any action's answer. Lists are paged as the ERP pages them: in the order stored, from
// "offset" on, at most "limit" items; with `paging` off "offset" is ignored and every list
// answers from its first item, as an ERP that does not page.
// Locking: one mutex over the store, the scripts and the calls; `latency`, `around` and
// `paging` are set before the first call.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "erp/erp_client.h"

namespace vemora::testing {

class FakeERP {
 public:
  struct Call {
    std::string action;
    erpParams params;  // the call's own parameters, without key, cat and action
  };
  struct Object {
    std::string kind, id, name;
    erpParams parents;  // e.g. {"city_id": "7"} for a street
  };
  struct House {
    std::string id;          // assigned when empty
    std::string buildingID;  // assigned when empty
    std::string number, block, building;
    erpParams parents;  // the nearest parent only: {"street_id": "7"}
    std::string coordinates;  // as edit_building_coord wrote them; "" for none
  };
  // Answers an action instead of the store: (params) → JSON body with status 200.
  using Script = std::function<std::optional<Json>(const erpParams& params)>;

  // Wraps every call on the caller's thread, outside the store's lock: `answer` runs the call.
  // Lets a test see which calls are under way at once, or hold them.
  using Around = std::function<void(const Call& call, const std::function<void()>& answer)>;

  std::chrono::milliseconds latency{0};
  Around around;
  bool paging = true;

  erpTransport transport() {
    return [this](const HttpRequest& req, const CancelToken*) -> std::expected<HttpResponse, HttpError> {
      if (latency.count() > 0) std::this_thread::sleep_for(latency);
      HttpResponse resp;
      erpParams query = parseQuery(req.url);
      auto run = [&] { resp = answer(query); };
      if (around) {
        around(ownCall(query), run);
      } else {
        run();
      }
      return resp;
    };
  }

  void script(const std::string& action, Script s) {
    std::lock_guard lock(mu_);
    scripts_[action] = std::move(s);
  }

  // Every later call of the action is answered with this status and body, whatever it asks.
  void reply(const std::string& action, long status, std::string body) {
    std::lock_guard lock(mu_);
    replies_[action] = {status, std::move(body)};
  }

  std::string addObject(const std::string& kind, const std::string& name, erpParams parents = {}) {
    std::lock_guard lock(mu_);
    return storeObject(kind, name, std::move(parents));
  }

  // Stores the house; its id.
  std::string addHouse(House h) {
    std::lock_guard lock(mu_);
    if (h.id.empty()) h.id = std::to_string(nextID_++);
    if (h.buildingID.empty()) h.buildingID = std::to_string(nextID_++);
    houses_.push_back(h);
    return h.id;
  }

  std::vector<House> houses() {
    std::lock_guard lock(mu_);
    return houses_;
  }

  std::vector<Call> calls(const std::string& action = "") {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (action.empty() || c.action == action) out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.action);
    return out;
  }

  // The key, cat and action of the last request as sent.
  erpParams lastQuery() {
    std::lock_guard lock(mu_);
    return lastQuery_;
  }

 private:
  static erpParams parseQuery(const std::string& url) {
    erpParams q;
    size_t at = url.find('?');
    if (at == std::string::npos) return q;
    for (std::string_view pair : splitOn(std::string_view(url).substr(at + 1), '&')) {
      size_t eq = pair.find('=');
      std::string name, value;
      queryUnescape(pair.substr(0, eq), name);
      if (eq != std::string_view::npos) queryUnescape(pair.substr(eq + 1), value);
      q[name] = value;
    }
    return q;
  }

  // The action and the call's own parameters.
  static Call ownCall(erpParams q) {
    std::string action = q["action"];
    for (const char* name : {"key", "cat", "action"}) q.erase(name);
    return {action, q};
  }

  HttpResponse answer(const erpParams& query) {
    std::lock_guard lock(mu_);
    lastQuery_ = query;
    auto [action, q] = ownCall(query);
    calls_.push_back({action, q});
    HttpResponse resp;
    if (auto r = replies_.find(action); r != replies_.end()) {
      resp.status = r->second.first;
      resp.body = r->second.second;
      return resp;
    }
    resp.status = 200;
    resp.body = answerOf(action, q).dump();
    return resp;
  }

  Json answerOf(const std::string& action, const erpParams& q) {
    if (auto s = scripts_.find(action); s != scripts_.end()) {
      if (auto scripted = s->second(q)) return *scripted;
    }
    if (action == "add_house") return addHouseAnswer(q);
    if (action == "get_house") return page(houseItems(withoutPaging(q)), q);
    if (action == "edit_building_coord") return editCoordAnswer(q);
    if (action.starts_with("get_")) return page(objectItems(action.substr(4), withoutPaging(q)), q);
    if (action.starts_with("add_")) {
      return Json{{"Id", storeObject(action.substr(4), param(q, "name"), without(q, {"name"}))}};
    }
    return Json{{"error", "unknown action"}};
  }

  static erpParams without(erpParams q, std::initializer_list<const char*> names) {
    for (const char* name : names) q.erase(name);
    return q;
  }
  static erpParams withoutPaging(const erpParams& q) { return without(q, {"limit", "offset"}); }

  static long long number(const erpParams& q, const char* name, long long otherwise) {
    auto it = q.find(name);
    return it == q.end() ? otherwise : std::stoll(it->second);
  }

  // The items of one answer: from "offset" on (from the first when paging is off), at most "limit".
  Json page(const std::vector<Json>& items, const erpParams& q) const {
    auto total = static_cast<long long>(items.size());
    long long from = std::min(paging ? number(q, "offset", 0) : 0, total);
    long long to = std::min(from + number(q, "limit", total), total);
    Json data = Json::array();
    for (long long i = from; i < to; ++i) data.push_back(items[static_cast<size_t>(i)]);
    return Json{{"data", data}};
  }

  static bool under(const erpParams& parents, const erpParams& wanted) {
    for (const auto& [k, v] : wanted) {
      auto it = parents.find(k);
      if (it == parents.end() || it->second != v) return false;
    }
    return true;
  }

  std::vector<Json> objectItems(const std::string& kind, const erpParams& q) const {
    std::vector<Json> items;
    for (const auto& o : objects_) {
      if (o.kind == kind && under(o.parents, q)) items.push_back(Json{{"id", std::stoi(o.id)}, {"name", o.name}});
    }
    return items;
  }

  std::string storeObject(const std::string& kind, const std::string& name, erpParams parents) {
    std::string id = std::to_string(nextID_++);
    objects_.push_back({kind, id, name, std::move(parents)});
    return id;
  }

  static erpParams houseParent(const erpParams& q) {
    for (const char* k : {"street_id", "area_id", "city_id"}) {
      if (auto it = q.find(k); it != q.end()) return {{k, it->second}};
    }
    return {};
  }

  static std::string param(const erpParams& q, const char* name) {
    auto it = q.find(name);
    return it == q.end() ? "" : it->second;
  }

  Json addHouseAnswer(const erpParams& q) {
    House h{"", "", param(q, "number"), param(q, "block"), param(q, "building"), houseParent(q), ""};
    auto same = [](const std::string& a, const std::string& b) { return toLowerUnicode(a) == toLowerUnicode(b); };
    for (const auto& o : houses_) {
      if (o.parents == h.parents && same(o.number, h.number) && same(o.block, h.block) &&
          same(o.building, h.building)) {
        return Json{{"error", "Дом уже есть"}};
      }
    }
    h.id = std::to_string(nextID_++);
    h.buildingID = std::to_string(nextID_++);
    houses_.push_back(h);
    return Json{{"Id", h.id}, {"building_id", h.buildingID}};
  }

  std::vector<Json> houseItems(const erpParams& q) const {
    std::vector<Json> items;
    for (const auto& h : houses_) {
      if (h.parents != q) continue;
      Json item{{"id", h.id}, {"number", h.number}, {"block", h.block}, {"building", h.building},
                {"building_id", h.buildingID}};
      if (!h.coordinates.empty()) item["coordinates"] = h.coordinates;
      items.push_back(item);
    }
    return items;
  }

  Json editCoordAnswer(const erpParams& q) {
    for (auto& h : houses_) {
      if (h.buildingID == param(q, "id")) h.coordinates = param(q, "coord");
    }
    return Json{{"Result", "OK"}};
  }

  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::pair<long, std::string>> replies_;
  std::vector<Object> objects_;
  std::vector<House> houses_;
  std::vector<Call> calls_;
  erpParams lastQuery_;
  int nextID_ = 100;
};

}  // namespace vemora::testing
