#include "query/search_api.h"

#include <algorithm>
#include <numeric>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/json_answer.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "query/capitalize.h"
#include "regions/region_database.h"

namespace vemora {

namespace {

using BindValue = std::variant<std::string, long long>;

// The columns of one statement in SELECT order, and the order in which the answer's objects
// list them (ascending key order), each key already written as `"name":`.
struct AnswerShape {
  std::vector<int> keyOrder;
  std::vector<std::string> keyPrefix;

  explicit AnswerShape(std::vector<std::string> columns) {
    keyOrder.resize(columns.size());
    std::iota(keyOrder.begin(), keyOrder.end(), 0);
    std::sort(keyOrder.begin(), keyOrder.end(), [&](int a, int b) { return columns[a] < columns[b]; });
    for (int i : keyOrder) {
      std::string p;
      appendJSONString(p, columns[i]);
      p.push_back(':');
      keyPrefix.push_back(std::move(p));
    }
  }
};

void answerJSONText(ResponseWriter& w, std::string body) {
  body.push_back('\n');
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

void answerEmptyArray(ResponseWriter& w) { answerJSONText(w, "[]"); }

// Runs the statement and answers the array of its rows. A failure to prepare, to start the
// statement (its first step) or to get a connection is a 500 with the database's text. When a
// later step fails, the region list answers 500 (`strictIteration`); the three searches answer
// 200 with the rows read up to there, so an operator still sees the matches found before it.
void answerRows(App& app, ResponseWriter& w, Request& r, std::string_view sql, const std::vector<BindValue>& binds,
                const AnswerShape& shape, bool strictIteration) {
  auto lease = app.db->acquire(&r.cancel);
  if (!lease) {
    writeError(w, 500, lease.error());
    return;
  }
  auto stmt = (*lease)->prepare(sql);
  if (!stmt) {
    writeError(w, 500, stmt.error());
    return;
  }
  for (size_t i = 0; i < binds.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    if (const auto* text = std::get_if<std::string>(&binds[i])) {
      stmt->bindText(index, *text);
    } else {
      stmt->bindInt(index, std::get<long long>(binds[i]));
    }
  }
  std::string body = "[";
  bool first = true;
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      if (first || strictIteration) {
        writeError(w, 500, more.error());
        return;
      }
      break;
    }
    if (!*more) break;
    if (!first) body.push_back(',');
    body.push_back('{');
    first = false;
    for (size_t k = 0; k < shape.keyOrder.size(); ++k) {
      if (k > 0) body.push_back(',');
      body += shape.keyPrefix[k];
      appendJSONString(body, stmt->columnText(shape.keyOrder[k]));
    }
    body.push_back('}');
  }
  body.push_back(']');
  answerJSONText(w, std::move(body));
}

std::string param(const Request& r, std::string_view name) { return trimSpace(r.query(name)); }

}  // namespace

long long houseSearchPageSize(long long maxPageSize) { return std::clamp(maxPageSize, 1LL, 5000LL); }

void handleGetRegion(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  static const AnswerShape shape({"objectid", "name", "typename", "regioncode"});
  answerRows(app, w, r,
             "SELECT objectid, name, typename, regioncode FROM gar_data_region "
             "ORDER BY CAST(regioncode AS INTEGER), regioncode",
             {}, shape, true);
}

void handleSearchCity(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  std::string region = param(r, "region_code");
  std::string name = param(r, "city_name");
  if (name.empty()) return answerEmptyArray(w);
  auto [p1, p2, p3] = likePatterns(name);
  static const AnswerShape shape({"region_code", "city_object_id", "city_type_name", "city_name"});
  answerRows(app, w, r,
             "SELECT DISTINCT region_code, city_object_id, city_type_name, city_name "
             "FROM gar_data_city "
             "WHERE (? = '' OR region_code = ?) "
             "AND (city_name LIKE ? OR city_name LIKE ? OR city_name LIKE ?) "
             "ORDER BY city_name "
             "LIMIT 200",
             {region, region, p1, p2, p3}, shape, false);
}

void handleSearchStreet(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  std::string region = param(r, "region_code");
  std::string city = param(r, "city_object_id");
  std::string name = param(r, "street_name");
  if (city.empty() || name.empty()) return answerEmptyArray(w);
  auto [p1, p2, p3] = likePatterns(name);
  static const AnswerShape shape({"street_object_id", "street_type_name", "street_name"});
  answerRows(app, w, r,
             "SELECT DISTINCT street_object_id, street_type_name, street_name "
             "FROM gar_data_addr "
             "WHERE (? = '' OR region_code = ?) "
             "AND city_object_id = ? "
             "AND (street_name LIKE ? OR street_name LIKE ? OR street_name LIKE ?) "
             "AND street_level = '8' "
             "ORDER BY street_name "
             "LIMIT 200",
             {region, region, city, p1, p2, p3}, shape, false);
}

void handleSearchHouse(App& app, ResponseWriter& w, Request& r) {
  std::shared_lock lock(app.dbMu);
  if (!requireOpenDB(app, w)) return;
  std::string region = param(r, "region_code");
  std::string city = param(r, "city_object_id");
  std::string street = param(r, "street_object_id");
  std::string house = param(r, "house_num");
  if (city.empty() || street.empty()) return answerEmptyArray(w);
  std::string sql =
      "SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 "
      "FROM gar_data_erp "
      "WHERE (? = '' OR region_code = ?) "
      "AND city_object_id = ? "
      "AND street_object_id = ? ";
  std::vector<BindValue> binds{region, region, city, street};
  if (!house.empty()) {
    sql += "AND (housenum LIKE ? OR housenum LIKE ? OR housenum LIKE ?) ";
    for (auto& p : likePatterns(house)) binds.emplace_back(std::move(p));
  }
  sql += "ORDER BY housenum, house_add_num_1, house_add_num_2 LIMIT ?";
  binds.emplace_back(houseSearchPageSize(app.maxPageSize));
  static const AnswerShape shape(
      {"house_object_id", "house_object_guid", "housenum", "house_add_num_1", "house_add_num_2"});
  answerRows(app, w, r, sql, binds, shape, false);
}

}  // namespace vemora
