#include "sql/connection.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "error.hpp"

namespace quarn::sql {

namespace {

// Idle compiled statements kept per connection. The fixed statements of the item store are a
// few dozen and the base-column search has at most 128 distinct texts, so a request never
// evicts in practice; the cap only bounds a connection that is fed unusual texts.
constexpr std::size_t kCacheCapacity = 256;

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "UNKNOWN";
  }
}

void close_handle(sqlite3*& db, std::unordered_multimap<std::string, sqlite3_stmt*>& cache) {
  for (auto& [sql, statement] : cache) sqlite3_finalize(statement);
  cache.clear();
  // close_v2 rather than close: should a loan still be out, the engine keeps the handle until it
  // is finalized instead of failing with SQLITE_BUSY and leaking the file.
  if (db != nullptr) sqlite3_close_v2(db);
  db = nullptr;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The engine records a statement's text up to the end of its first statement, without what
// follows. Trailing white space is dropped here too, so that the text a statement is looked up
// by and the text it is filed back under (sqlite3_sql) are the same.
std::string_view trim_trailing_space(std::string_view sql) {
  while (!sql.empty() && is_space(sql.back())) sql.remove_suffix(1);
  return sql;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Connection& connection, sqlite3_stmt* statement)
    : connection_(&connection), statement_(statement) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement::~Statement() {
  if (statement_ != nullptr) connection_->give_back(statement_);
}

void Statement::check_parameter_count(int given) const {
  const int declared = sqlite3_bind_parameter_count(statement_);
  if (declared != given) {
    throw Error::storage(fmt::format("statement declares {} parameters but {} were given: {}",
                                     declared, given, sqlite3_sql(statement_)));
  }
}

namespace {
[[noreturn]] void throw_bind_failure(sqlite3_stmt* statement, int index) {
  throw Error::storage(fmt::format("cannot bind parameter {}: {}", index,
                                   sqlite3_errmsg(sqlite3_db_handle(statement))));
}
}  // namespace

Statement& Statement::bind_all(std::span<const Value> values) {
  check_parameter_count(static_cast<int>(values.size()));
  int index = 0;
  for (const Value& value : values) {
    std::visit([&](const auto& one) { bind_one(++index, one); }, value);
  }
  return *this;
}

void Statement::bind_one(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK)
    throw_bind_failure(statement_, index);
}

void Statement::bind_one(int index, double value) {
  if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK)
    throw_bind_failure(statement_, index);
}

void Statement::bind_one(int index, std::string_view value) {
  // The engine copies the text (SQLITE_TRANSIENT): a loan may be stepped after the value it was
  // bound from is gone, for example when bound from a temporary. A null data pointer would bind
  // SQL NULL, so an empty view is bound from a literal to stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  if (sqlite3_bind_text64(statement_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    throw_bind_failure(statement_, index);
  }
}

void Statement::bind_one(int index, std::nullptr_t) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) throw_bind_failure(statement_, index);
}

bool Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) connection_->has_read_ = true;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_->throw_engine_failure(rc, sqlite3_errmsg(sqlite3_db_handle(statement_)));
}

void Statement::execute() {
  while (step()) {
  }
}

namespace {
[[noreturn]] void throw_unexpected_class(sqlite3_stmt* statement, int index, int found,
                                         std::string_view expected) {
  const char* name = sqlite3_column_name(statement, index);
  throw Error::storage(fmt::format("column {} ({}) holds {} where {} was expected", index,
                                   name != nullptr ? name : "?", storage_class_name(found),
                                   expected));
}
}  // namespace

std::int64_t Statement::column_int64(int index) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_INTEGER) throw_unexpected_class(statement_, index, type, "INTEGER");
  return sqlite3_column_int64(statement_, index);
}

double Statement::column_double(int index) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(statement_, index);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(statement_, index));
  throw_unexpected_class(statement_, index, type, "REAL");
}

std::string Statement::column_text(int index) const {
  return std::string(column_text_view(index));
}

std::string_view Statement::column_text_view(int index) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_TEXT) throw_unexpected_class(statement_, index, type, "TEXT");
  // Text first, then its length: the length is of the form the text was just converted to.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  const int bytes = sqlite3_column_bytes(statement_, index);
  if (text == nullptr) throw Error::storage(sqlite3_errmsg(sqlite3_db_handle(statement_)));
  return std::string_view(text, static_cast<std::size_t>(bytes));
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db) : db_(db) {}

namespace {

// The engine's own diagnostics (a wrong key prints three lines per failed page read) would go to
// standard error beside the server's log, in another format; the failures reach the log through
// the errors they cause. The level is process-wide, but the engine resets it when it keys its
// first connection, so it is set once, after keying a throwaway in-memory connection.
void silence_engine_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3* scratch = nullptr;
    if (sqlite3_open(":memory:", &scratch) == SQLITE_OK) {
      sqlite3_exec(scratch, "PRAGMA key = 'scratch'; PRAGMA cipher_log_level = NONE;", nullptr,
                   nullptr, nullptr);
    }
    sqlite3_close(scratch);
  });
}

// The engine's process-wide settings, made once before its first use. Its allocation statistics
// take one global mutex on every allocation of every connection: with many connections working
// at once (the server's pool), that mutex is where they would queue. Nothing reads them.
void configure_engine() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Connection Connection::open(const std::string& path) {
  configure_engine();
  // The engine takes a C string: a path with a NUL inside would silently name another file.
  if (path.find('\0') != std::string::npos) {
    throw Error::storage("database path contains a NUL character");
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw Error::storage(message);
  }
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  silence_engine_diagnostics();
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      has_read_(std::exchange(other.has_read_, false)),
      damage_(std::exchange(other.damage_, {})),
      cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_handle(db_, cache_);
    db_ = std::exchange(other.db_, nullptr);
    has_read_ = std::exchange(other.has_read_, false);
    damage_ = std::exchange(other.damage_, {});
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() {
  close_handle(db_, cache_);
}

Statement Connection::prepare(std::string_view sql) {
  const std::string_view key = trim_trailing_space(sql);
  // The multimap is keyed by std::string; a lookup needs one.
  if (auto it = cache_.find(std::string(key)); it != cache_.end()) {
    sqlite3_stmt* statement = it->second;
    cache_.erase(it);
    return Statement(*this, statement);
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    throw_last_error();
  }
  if (statement == nullptr) throw Error::storage("no statement to prepare");
  // A text with a second statement would have it silently ignored: refuse it.
  const std::string_view rest(tail, static_cast<std::size_t>(key.data() + key.size() - tail));
  if (!trim_trailing_space(rest).empty()) {
    sqlite3_finalize(statement);
    throw Error::storage(fmt::format("more than one statement in: {}", key));
  }
  return Statement(*this, statement);
}

void Connection::give_back(sqlite3_stmt* statement) {
  // A failed step has already been reported; reset repeats its code, which is of no use here.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (db_ == nullptr) {
    sqlite3_finalize(statement);
    return;
  }
  try {
    if (cache_.size() >= kCacheCapacity) {
      auto victim = cache_.begin();
      sqlite3_finalize(victim->second);
      cache_.erase(victim);
    }
    cache_.emplace(sqlite3_sql(statement), statement);
  } catch (...) {
    sqlite3_finalize(statement);
  }
}

void Connection::size_page_cache(std::uint32_t mib) {
  if (!has_read_ || page_cache_mib_ == mib) return;
  // Negative: in KiB rather than in pages.
  execute_batch(fmt::format("PRAGMA cache_size = -{};", static_cast<std::uint64_t>(mib) * 1024));
  page_cache_mib_ = mib;
}

bool Connection::empty_write_ahead_log() {
  Statement checkpoint = prepare("PRAGMA wal_checkpoint(TRUNCATE);");
  return checkpoint.step() && checkpoint.column_int64(0) == 0;
}

void Connection::execute_batch(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  if (const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message); rc != SQLITE_OK) {
    std::string reason = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw_engine_failure(rc, reason);
  }
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

void Connection::throw_last_error() {
  throw_engine_failure(sqlite3_errcode(db_), sqlite3_errmsg(db_));
}

// A file that does not decrypt with the page key reads as no database at all: the client's key
// is wrong (or the file is not one of ours), which the client must be able to tell from a
// failing disk. The class stays so once the key has read the file, though it is damage then.
void Connection::throw_engine_failure(int result, std::string_view text) {
  const int primary = result & 0xff;
  if (damage_.empty() && (primary == SQLITE_CORRUPT || (primary == SQLITE_NOTADB && has_read_))) {
    damage_ = text;
  }
  throw Error::storage(
      primary == SQLITE_NOTADB ? ErrorCode::wrong_database_key : ErrorCode::storage_failure, text);
}

// ---------------------------------------------------------------------------------------------
// Transaction

void Connection::run_transaction_statement(std::string_view sql) {
  const bool had_read = has_read_;
  prepare(sql).execute();
  has_read_ = had_read;
}

namespace {

std::string_view opening_statement(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Immediate:
      return "BEGIN IMMEDIATE";
    case TransactionMode::Savepoint:
      return "SAVEPOINT request";
    case TransactionMode::Deferred:
      break;
  }
  return "BEGIN DEFERRED";
}

}  // namespace

Transaction::Transaction(Connection& connection, TransactionMode mode)
    : connection_(connection), savepoint_(mode == TransactionMode::Savepoint) {
  connection_.run_transaction_statement(opening_statement(mode));
}

void Transaction::commit() {
  connection_.run_transaction_statement(savepoint_ ? "RELEASE request" : "COMMIT");
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // Some failures (a full disk, an interrupted write) make the engine roll back by itself; a
  // second ROLLBACK would only fail.
  if (sqlite3_get_autocommit(connection_.handle()) != 0) return;
  if (!savepoint_) return connection_.run_transaction_statement("ROLLBACK");
  // ROLLBACK TO undoes the savepoint's changes but leaves it open; RELEASE then ends it.
  connection_.run_transaction_statement("ROLLBACK TO request");
  connection_.run_transaction_statement("RELEASE request");
}

Transaction::~Transaction() {
  try {
    rollback();
  } catch (...) {
    // Nothing to do about it here: the connection is closed at the end of the request and the
    // engine discards the open transaction with it.
  }
}

}  // namespace quarn::sql
