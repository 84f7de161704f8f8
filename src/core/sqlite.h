#pragma once
// SQLite / SQLCipher access: a pool of read-only connections to one database file, with
// every connection of an encrypted file keyed when it is made, prepared statements with
// bound parameters, and cancellation of a running statement through a CancelToken.
//
// The pool is bounded: a burst of requests opens at most a few connections per core (each
// has its own page cache, and more of them than cores only take turns at a higher price);
// the others wait briefly for one to come back, then fail "database busy". When a burst has
// ended (no connection leased any more), freed memory goes back to the system.
// Locking: one mutex guards the idle list and the counts; the key derivation has its own.
// Invariant: open connections (leased and idle) never exceed the bound.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vemora {

class SqliteDB;

class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db, SqliteDB* pool) : stmt_(stmt), db_(db), pool_(pool) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bindText(int index, std::string_view value);
  Statement& bindInt(int index, long long value);

  // Makes the statement ready to run again; its bound values stay.
  void reset();

  // true while a row is available; the error is the engine's message.
  std::expected<bool, std::string> step();

  int columnCount() const;
  std::string_view columnName(int index) const;
  // Every value reads as text: NULL as "", numbers as their decimal text (a real with the
  // shortest digits that read back exactly, never in exponent form).
  std::string columnText(int index) const;
  // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int columnType(int index) const;

 private:
  sqlite3_stmt* stmt_;
  sqlite3* db_;
  SqliteDB* pool_;
};

// One connection; a pooled one reports failures that concern the file to its pool.
class Connection {
 public:
  explicit Connection(sqlite3* db, SqliteDB* pool = nullptr) : db_(db), pool_(pool) {}
  std::expected<Statement, std::string> prepare(std::string_view sql);
  std::expected<void, std::string> exec(std::string_view sql);
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_;
  SqliteDB* pool_;
};

// A connection borrowed from the pool; returned when the lease ends. While leased with a
// token, statements stop with an "interrupted" error once the token is cancelled. A connection
// on which a statement failed because of the file itself is closed instead of returned.
class ConnectionLease {
 public:
  ConnectionLease(SqliteDB* owner, sqlite3* db, const CancelToken* cancel);
  ConnectionLease(ConnectionLease&& other) noexcept;
  ConnectionLease& operator=(ConnectionLease&&) = delete;
  ~ConnectionLease();
  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }

 private:
  SqliteDB* owner_;
  Connection conn_;
};

// The failure of acquire() when every connection stayed leased for the whole wait.
inline constexpr std::string_view kDatabaseBusyText = "database busy";

// The HTTP status for a failed acquire(): a busy pool is a passing state (503), not a fault.
inline int leaseFailureStatus(std::string_view error) { return error == kDatabaseBusyText ? 503 : 500; }

struct PoolLimits {
  size_t maxOpen = 8;                             // connections open at once
  std::chrono::milliseconds wait{3000};           // how long a request waits for one
  static PoolLimits forThisMachine();             // four connections per core, at least eight
};

class SqliteDB {
 public:
  // Opens the file read-only; with a key, every new connection is keyed before use.
  // Makes one first connection, so a file that cannot be opened fails here; the file's
  // content (a wrong key, not a database) is only noticed by the first statement.
  static std::expected<std::unique_ptr<SqliteDB>, std::string> open(
      const std::string& path, std::optional<std::string> key, PoolLimits limits = PoolLimits::forThisMachine());
  ~SqliteDB();
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;

  // A connection: an idle one, a new one while the bound allows, else the first one given
  // back within the wait. Fails with kDatabaseBusyText after the wait, "interrupted" when
  // the token is cancelled while waiting.
  std::expected<ConnectionLease, std::string> acquire(const CancelToken* cancel = nullptr);

  // How many idle connections stay open for reuse. Each connection has its own page cache,
  // so a connection closed after a burst of concurrent requests takes its warm cache with
  // it; keeping as many as a busy page sends at once (about 2 MiB of cache each at most)
  // keeps searches under concurrency as fast as single ones.
  static constexpr size_t kMaxIdle = 16;

 private:
  friend class ConnectionLease;
  friend class Statement;
  friend class Connection;
  SqliteDB(std::string path, std::optional<std::string> key, PoolLimits limits)
      : path_(std::move(path)), key_(std::move(key)), limits_(limits) {}
  bool hasRoom() const { return !idle_.empty() || open_ < limits_.maxOpen; }
  std::expected<sqlite3*, std::string> connect(bool useDerivedKey);
  void release(sqlite3* db);
  // Remembers a leased connection whose statement failed with `code`, when that failure
  // concerns the file or the connection rather than the statement.
  void noteFailure(sqlite3* db, int code);
  // The passphrase's raw key for a file with this salt; derived again only when the salt
  // differs from the last one (the file at the path was replaced). Empty when it cannot be.
  std::string derivedKey(const std::string& salt);

  std::string path_;
  std::optional<std::string> key_;
  std::mutex keyMu_;
  std::string keySalt_;
  std::string derivedKey_;
  PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable returned_;  // a connection came back or a slot came free
  std::vector<sqlite3*> idle_;
  std::vector<sqlite3*> broken_;  // leased connections that must not return to idle_
  size_t open_ = 0;               // idle and leased
  size_t leased_ = 0;
  size_t peakLeased_ = 0;         // most leased at once since memory was last given back
};

// Asks SQLite and the C allocator to hand freed memory back to the operating system.
void releaseDatabaseMemory();

}  // namespace vemora
