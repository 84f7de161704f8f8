// The in-process floor of the search benchmark: the same statements as the search handlers,
// executed by the same SQLite/SQLCipher build, N threads with one connection each (opened and
// keyed before timing, so no key derivation is measured), every value read as text.
// Statements come from a file, one per line: KIND<TAB>bind<TAB>bind..., KIND city, street or
// house (or region, without binds); a bind starting with "#" is an integer. Prints the same line as http_load.
//
//   BENCH_KEY=... sql_floor DB_PATH STATEMENTS_FILE CLIENTS REQUESTS_PER_CLIENT

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The cast sorts codes by number, so "2" comes before "10"; codes of equal number, such as "1" and
// "01", are then ordered as text.
const char* kRegion =
    "SELECT objectid, name, typename, regioncode FROM gar_data_region "
    "ORDER BY CAST(regioncode AS INTEGER), regioncode";
// Takes five binds: the region code twice, since each ? is a parameter of its own, then three name
// patterns. An empty region code makes the first test true and so switches the region filter off.
const char* kCity =
    "SELECT DISTINCT region_code, city_object_id, city_type_name, city_name FROM gar_data_city "
    "WHERE (? = '' OR region_code = ?) AND (city_name LIKE ? OR city_name LIKE ? OR city_name LIKE ?) "
    "ORDER BY city_name LIMIT 200";
const char* kStreet =
    "SELECT DISTINCT street_object_id, street_type_name, street_name FROM gar_data_addr "
    "WHERE (? = '' OR region_code = ?) AND city_object_id = ? "
    "AND (street_name LIKE ? OR street_name LIKE ? OR street_name LIKE ?) AND street_level = '8' "
    "ORDER BY street_name LIMIT 200";
// Takes five binds, the last being the row limit; run() tells this statement from kHouseNum by the
// number of binds.
const char* kHouse =
    "SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 FROM gar_data_erp "
    "WHERE (? = '' OR region_code = ?) AND city_object_id = ? AND street_object_id = ? "
    "ORDER BY housenum, house_add_num_1, house_add_num_2 LIMIT ?";
// Takes eight binds: the three housenum patterns come between the street and the limit.
const char* kHouseNum =
    "SELECT house_object_id, house_object_guid, housenum, house_add_num_1, house_add_num_2 FROM gar_data_erp "
    "WHERE (? = '' OR region_code = ?) AND city_object_id = ? AND street_object_id = ? "
    "AND (housenum LIKE ? OR housenum LIKE ? OR housenum LIKE ?) "
    "ORDER BY housenum, house_add_num_1, house_add_num_2 LIMIT ?";

// One parsed line of the statements file. The binds stand in placeholder order and keep their "#"
// until run() binds them; the threads share these objects and only read them.
struct Stmt {
  std::string kind;
  std::vector<std::string> binds;
};

// Prepares and finalizes the statement on each call, so the timed requests include compiling the
// SQL. Returns the number of text bytes read.
size_t run(sqlite3* db, const Stmt& s) {
  // A house line with 5 binds takes kHouse, one with 8 takes kHouseNum. A kind other than region,
  // city or street is also treated as house.
  const char* sql = s.kind == "region" ? kRegion : s.kind == "city" ? kCity : s.kind == "street" ? kStreet : s.binds.size() > 5 ? kHouseNum : kHouse;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  for (size_t i = 0; i < s.binds.size(); ++i) {
    const std::string& b = s.binds[i];
    // "#200" is bound as the integer 200. An empty bind stays text, which the = '' tests rely on.
    // SQLite numbers parameters from 1, hence i + 1.
    if (!b.empty() && b[0] == '#') {
      sqlite3_bind_int64(st, static_cast<int>(i + 1), std::atoll(b.c_str() + 1));
    } else {
      sqlite3_bind_text(st, static_cast<int>(i + 1), b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
  }
  size_t bytes = 0;
  int cols = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      // The conversion to text comes first, so that sqlite3_column_bytes gives the length of the
      // text form, for an integer column too.
      sqlite3_column_text(st, c);
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
    }
  }
  sqlite3_finalize(st);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: sql_floor DB_PATH STATEMENTS_FILE CLIENTS REQUESTS_PER_CLIENT\n");
    return 2;
  }
  std::vector<Stmt> stmts;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Stmt s;
    std::stringstream ss(line);
    std::getline(ss, s.kind, '\t');
    for (std::string b; std::getline(ss, b, '\t');) s.binds.push_back(b);
    // getline yields no field after a final tab, so an empty last bind has to be added here. For
    // "street", tab, "77", tab, the loop gives "77" and this line adds "".
    if (line.back() == '\t') s.binds.push_back("");
    stmts.push_back(std::move(s));
  }
  int clients = std::atoi(argv[3]);
  int perClient = std::atoi(argv[4]);
  const char* key = std::getenv("BENCH_KEY");
  std::vector<std::vector<double>> lat(clients);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::mutex openMu;  // connections are opened and keyed one at a time, before timing
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::unique_lock openLock(openMu);
      sqlite3* db = nullptr;
      // NOMUTEX turns off SQLite's own locking of the connection, which requires that no two
      // threads use it at once; here each thread keeps its own.
      if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "open failed\n");
        std::exit(1);
      }
      // The key has to be set before the first statement reads the database.
      if (key && *key) sqlite3_key_v2(db, "main", key, static_cast<int>(std::strlen(key)));
      run(db, stmts[static_cast<size_t>(c) % stmts.size()]);  // keys the connection, warms its cache
      // Must come before the wait below: the other clients need the lock to open their
      // connections, and go is set only once all of them are ready.
      openLock.unlock();
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perClient; ++i) {
        const Stmt& s = stmts[(static_cast<size_t>(c) * 7919 + i) % stmts.size()];
        auto start = Clock::now();
        run(db, s);
        lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      sqlite3_close(db);
    });
  }
  while (ready < clients) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Percentiles are taken over the pooled samples of all clients, not averaged per client.
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  double sum = 0;
  for (double x : all) sum += x;
  std::printf("count=%zu p50=%.3f p99=%.3f mean=%.3f rps=%.1f bad=0\n", all.size(), pct(0.50), pct(0.99),
              sum / all.size(), all.size() / wall);
  return 0;
}
