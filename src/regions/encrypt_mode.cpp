#include "regions/encrypt_mode.h"

#include <filesystem>
#include <memory>

#include VEMORA_SQLITE_HEADER

#include "core/log.h"
#include "core/utf8_path.h"

namespace vemora {

namespace {

std::string sqlLiteral(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

bool run(sqlite3* db, const std::string& sql, const char* step) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
  logf("{} err: {}", step, err ? err : sqlite3_errmsg(db));
  sqlite3_free(err);
  return false;
}

// The handle is closed on every way out, failed opens included: SQLite allocates one even then.
struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

}  // namespace

std::optional<encryptRequest> parseEncryptMode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--encrypt-db" && i + 2 < args.size()) {
      if (args[i + 1].empty()) return std::nullopt;
      return encryptRequest{args[i + 1], args[i + 2]};
    }
  }
  return std::nullopt;
}

int runEncryptMode(const encryptRequest& req) {
  // The connection needs the create flag for ATTACH to make the output file, so a missing
  // source would be created as an empty database and "converted": refuse it here.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(utf8Path(req.source), ec)) {
    logf("open err: {}: no such file", req.source);
    return 1;
  }
  sqlite3* opened = nullptr;
  int rc = sqlite3_open_v2(req.source.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, CloseDB> db(opened);
  if (rc != SQLITE_OK) {
    logf("open err: {}", db ? sqlite3_errmsg(db.get()) : "out of memory");
    return 1;
  }
  std::string output = req.source + ".enc";
  if (!run(db.get(), "ATTACH DATABASE " + sqlLiteral(output) + " AS encrypted KEY " + sqlLiteral(req.key) + ";",
           "attach") ||
      !run(db.get(), "SELECT sqlcipher_export('encrypted');", "export") ||
      !run(db.get(), "DETACH DATABASE encrypted;", "detach")) {
    return 1;
  }
  return 0;
}

}  // namespace vemora
