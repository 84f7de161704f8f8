#pragma once
// An in-memory ERP behind an erpTransport, for the unit tests of the directory objects, the
// address writer and the push workers: it stores directory objects and houses with their
// parents, answers searches and creations the way the ERP does, refuses an existing house
// with "уже есть", records every call, and lets a test script any action's answer.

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
    std::string id, buildingID, number, block;
    erpParams parents;
  };
  // Answers an action instead of the store: (params) → JSON body with status 200.
  using Script = std::function<std::optional<Json>(const erpParams& params)>;

  // Wraps every call on the caller's thread, outside the store's lock: `answer` runs the call.
  // Lets a test see which calls are under way at once, or hold them.
  using Around = std::function<void(const Call& call, const std::function<void()>& answer)>;

  std::chrono::milliseconds latency{0};
  Around around;

  erpTransport transport() {
    return [this](const HttpRequest& req, const CancelToken*) -> std::expected<HttpResponse, HttpError> {
      if (latency.count() > 0) std::this_thread::sleep_for(latency);
      HttpResponse resp;
      resp.status = 200;
      erpParams query = parseQuery(req.url);
      auto run = [&] { resp.body = answer(query).dump(); };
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

  std::string addObject(const std::string& kind, const std::string& name, erpParams parents = {}) {
    std::lock_guard lock(mu_);
    return storeObject(kind, name, std::move(parents));
  }

  void addHouse(const std::string& number, const std::string& block, erpParams parents,
                const std::string& id, const std::string& buildingID) {
    std::lock_guard lock(mu_);
    houses_.push_back({id, buildingID, number, block, std::move(parents)});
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

  Json answer(const erpParams& query) {
    std::lock_guard lock(mu_);
    lastQuery_ = query;
    auto [action, q] = ownCall(query);
    calls_.push_back({action, q});
    if (auto s = scripts_.find(action); s != scripts_.end()) {
      if (auto scripted = s->second(q)) return *scripted;
    }
    if (action == "add_house") return addHouseAnswer(q);
    if (action == "get_house") return getHouseAnswer(q);
    if (action == "edit_building_coord") return Json{{"result", "OK"}};
    if (action.starts_with("get_")) return search(action.substr(4), q);
    if (action.starts_with("add_")) return Json{{"Id", storeObject(action.substr(4), q["name"], withoutName(q))}};
    return Json{{"error", "unknown action"}};
  }

  static erpParams withoutName(erpParams q) {
    q.erase("name");
    return q;
  }

  static bool under(const erpParams& parents, const erpParams& wanted) {
    for (const auto& [k, v] : wanted) {
      auto it = parents.find(k);
      if (it == parents.end() || it->second != v) return false;
    }
    return true;
  }

  Json search(const std::string& kind, const erpParams& q) {
    Json data = Json::array();
    for (const auto& o : objects_) {
      if (o.kind == kind && under(o.parents, q)) data.push_back(Json{{"id", std::stoi(o.id)}, {"name", o.name}});
    }
    return Json{{"data", data}};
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

  Json addHouseAnswer(const erpParams& q) {
    erpParams parent = houseParent(q);
    std::string number = q.count("number") ? q.at("number") : "";
    std::string block = q.count("block") ? q.at("block") : "";
    for (const auto& h : houses_) {
      if (h.parents == parent && h.number == number && h.block == block) return Json{{"error", "Дом уже есть"}};
    }
    std::string id = std::to_string(nextID_++);
    std::string building = std::to_string(nextID_++);
    houses_.push_back({id, building, number, block, parent});
    return Json{{"Id", id}, {"building_id", building}};
  }

  Json getHouseAnswer(const erpParams& q) {
    Json data = Json::array();
    for (const auto& h : houses_) {
      if (h.parents != q) continue;
      Json item{{"id", h.id}, {"number", h.number}, {"building_id", h.buildingID}};
      if (!h.block.empty()) item["block"] = h.block;
      data.push_back(item);
    }
    return Json{{"data", data}};
  }

  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<Object> objects_;
  std::vector<House> houses_;
  std::vector<Call> calls_;
  erpParams lastQuery_;
  int nextID_ = 100;
};

}  // namespace vemora::testing
