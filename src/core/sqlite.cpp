#include "core/sqlite.h"

#include VEMORA_SQLITE_HEADER

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "core/platform.h"
#include "core/text_forms.h"

namespace vemora {

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_), pool_(other.pool_) {
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bindText(int index, std::string_view value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindInt(int index, long long value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

void Statement::reset() { sqlite3_reset(stmt_); }

std::expected<bool, std::string> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (pool_) pool_->noteFailure(db_, rc);
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::columnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

std::string Statement::columnText(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_FLOAT:
      return formatFloatPlain(sqlite3_column_double(stmt_, index));
    default: {
      const unsigned char* text = sqlite3_column_text(stmt_, index);
      int len = sqlite3_column_bytes(stmt_, index);
      return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(len)) : std::string();
    }
  }
}

int Statement::columnType(int index) const { return sqlite3_column_type(stmt_, index); }

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    if (pool_) pool_->noteFailure(db_, rc);
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
  }
  return Statement(stmt, db_, pool_);
}

std::expected<void, std::string> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  if (int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    if (pool_) pool_->noteFailure(db_, rc);
    std::string message = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return std::unexpected(message);
  }
  return {};
}

namespace {

// SQLCipher 4 defaults: PBKDF2-HMAC-SHA512, 256000 iterations, a 32-byte key and the
// 16-byte salt that starts the file.
constexpr int kKdfIterations = 256000;
constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = 16;

// The salt is read through the connection's own file handle: a file renamed onto the path
// between reading the salt and opening the connection cannot give it the wrong key.
std::optional<std::string> readCipherSalt(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods) {
    return std::nullopt;
  }
  std::string salt(kSaltBytes, '\0');
  if (file->pMethods->xRead(file, salt.data(), static_cast<int>(kSaltBytes), 0) != SQLITE_OK) return std::nullopt;
  return salt;
}

// Failures after which the connection itself is not to be trusted: the file is not (or no
// longer) the database it was, cannot be read, or the engine ran out of memory. An
// interrupted or a wrong statement leaves the connection as good as it was.
bool failureConcernsTheFile(int code) {
  switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_INTERNAL:
      return true;
    default:
      return false;
  }
}

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// "x'<key><salt>'" in hex: SQLCipher then uses the key as it is, with the given salt.
std::string rawKeyWithSalt(const std::string& passphrase, const std::string& salt) {
  unsigned char key[kKeyBytes];
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kKdfIterations, EVP_sha512(), static_cast<int>(kKeyBytes), key) != 1) {
    return {};
  }
  std::string raw = "x'" + toHex(std::string_view(reinterpret_cast<char*>(key), kKeyBytes)) + toHex(salt) + "'";
  OPENSSL_cleanse(key, sizeof key);
  return raw;
}

int onProgress(void* user) { return static_cast<const CancelToken*>(user)->cancelled() ? 1 : 0; }

// Virtual machine steps between two looks at the cancellation token.
constexpr int kProgressSteps = 10000;

}  // namespace

ConnectionLease::ConnectionLease(SqliteDB* owner, sqlite3* db, const CancelToken* cancel)
    : owner_(owner), conn_(db, owner) {
  if (cancel) sqlite3_progress_handler(db, kProgressSteps, onProgress, const_cast<CancelToken*>(cancel));
}

ConnectionLease::ConnectionLease(ConnectionLease&& other) noexcept : owner_(other.owner_), conn_(other.conn_) {
  other.owner_ = nullptr;
}

ConnectionLease::~ConnectionLease() {
  if (!owner_) return;
  sqlite3_progress_handler(conn_.raw(), 0, nullptr, nullptr);
  owner_->release(conn_.raw());
}

PoolLimits PoolLimits::forThisMachine() {
  PoolLimits limits;
  limits.maxOpen = std::max<size_t>(limits.maxOpen, 4 * std::max(1u, std::thread::hardware_concurrency()));
  return limits;
}

std::expected<std::unique_ptr<SqliteDB>, std::string> SqliteDB::open(const std::string& path,
                                                                     std::optional<std::string> key,
                                                                     PoolLimits limits) {
  limits.maxOpen = std::max<size_t>(limits.maxOpen, 1);
  std::unique_ptr<SqliteDB> handle(new SqliteDB(path, std::move(key), limits));
  // The first connection takes the passphrase: SQLCipher derives the key only when it is
  // first used, so opening stays quick.
  auto first = handle->connect(false);
  if (!first) return std::unexpected(first.error());
  handle->idle_.push_back(*first);
  handle->open_ = 1;
  return handle;
}

SqliteDB::~SqliteDB() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
  OPENSSL_cleanse(derivedKey_.data(), derivedKey_.size());
}

std::string SqliteDB::derivedKey(const std::string& salt) {
  // Held while deriving, so connections made at the same moment wait for one derivation.
  std::lock_guard lock(keyMu_);
  if (salt != keySalt_ || derivedKey_.empty()) {
    OPENSSL_cleanse(derivedKey_.data(), derivedKey_.size());
    derivedKey_ = rawKeyWithSalt(*key_, salt);
    keySalt_ = salt;
  }
  return derivedKey_;
}

std::expected<sqlite3*, std::string> SqliteDB::connect(bool useDerivedKey) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(message);
  }
  if (key_) {
    // Every further connection gets the key derived once per salt, in SQLCipher's raw form:
    // the passphrase would cost each new connection a full key derivation (about 0.2 s).
    // The C form of PRAGMA key keeps either out of SQL text.
    std::string raw;
    if (useDerivedKey) {
      if (auto salt = readCipherSalt(db)) raw = derivedKey(*salt);
    }
    const std::string& k = raw.empty() ? *key_ : raw;
    rc = sqlite3_key_v2(db, "main", k.data(), static_cast<int>(k.size()));
    OPENSSL_cleanse(raw.data(), raw.size());
    if (rc != SQLITE_OK) {
      std::string message = sqlite3_errmsg(db);
      sqlite3_close_v2(db);
      return std::unexpected(message);
    }
  }
  return db;
}

std::expected<ConnectionLease, std::string> SqliteDB::acquire(const CancelToken* cancel) {
  using clock = std::chrono::steady_clock;
  sqlite3* db = nullptr;
  {
    std::unique_lock lock(mu_);
    auto deadline = clock::now() + limits_.wait;
    while (!hasRoom()) {
      if (cancel && cancel->cancelled()) return std::unexpected(std::string("interrupted"));
      auto now = clock::now();
      if (now >= deadline) return std::unexpected(std::string(kDatabaseBusyText));
      // Woken by a returned connection; the token is looked at now and then meanwhile.
      returned_.wait_for(lock, std::min<clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    if (!idle_.empty()) {
      db = idle_.back();
      idle_.pop_back();
    } else {
      ++open_;  // the slot of the connection made below
    }
    ++leased_;
    peakLeased_ = std::max(peakLeased_, leased_);
  }
  if (!db) {
    auto made = connect(true);
    if (!made) {
      {
        std::lock_guard lock(mu_);
        --open_;
        --leased_;
      }
      returned_.notify_all();
      return std::unexpected(made.error());
    }
    db = *made;
  }
  return ConnectionLease(this, db, cancel);
}

void SqliteDB::noteFailure(sqlite3* db, int code) {
  if (!failureConcernsTheFile(code)) return;
  std::lock_guard lock(mu_);
  if (std::find(broken_.begin(), broken_.end(), db) == broken_.end()) broken_.push_back(db);
}

// Leases at once that make a burst: once it is over, the memory it took goes back.
constexpr size_t kBurstLeases = 4;

void SqliteDB::release(sqlite3* db) {
  bool close = false;
  bool burstOver = false;
  {
    std::lock_guard lock(mu_);
    bool broken = std::erase(broken_, db) > 0;
    close = broken || idle_.size() >= kMaxIdle;
    if (close) {
      --open_;
    } else {
      idle_.push_back(db);
    }
    --leased_;
    if (leased_ == 0 && peakLeased_ >= kBurstLeases) {
      burstOver = true;
      peakLeased_ = 0;
    }
  }
  returned_.notify_all();
  if (close) sqlite3_close_v2(db);
  if (burstOver) releaseDatabaseMemory();
}

void releaseDatabaseMemory() {
  sqlite3_release_memory(1 << 30);
  releaseFreeHeapToOS();
}

}  // namespace vemora
