// The one way to run a statement on an owner database.
//
// Connection owns one SQLCipher connection and its prepared-statement cache. Statement is a
// cached prepared statement on loan: binding is positional (1..n) with the count checked
// against what the statement declares, reads are typed and refuse an unexpected storage class,
// and the statement is reset and handed back to the cache when the loan ends. Transaction is the
// guard of one BEGIN ... COMMIT, or of a savepoint inside one; it rolls back on destruction
// unless committed.
//
// Every engine failure is thrown as Error::storage with the engine's message; one that says the
// file is damaged is also kept on the connection (damage()), for its owner to be marked.
//
// Thread-safety: a Connection and everything borrowed from it belong to one thread at a time
// (connections are opened without SQLite's per-connection mutex). Nothing here is shared.
// Statements and transactions refer to their connection: end them before the connection is
// moved or destroyed. Bound texts are copied, so a value may die before the statement steps.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace quarn::sql {

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();  // resets, clears bindings and returns the statement to the cache

  // Binds every parameter by position, after checking that the statement declares exactly
  // sizeof...(values) parameters. Accepts integers, doubles, bool (bound as 1/0), texts and
  // nullptr.
  template <class... Values>
  Statement& bind(const Values&... values) {
    check_parameter_count(sizeof...(Values));
    int index = 0;
    (bind_one(++index, values), ...);
    return *this;
  }

  // The same for parameters known only at run time (a search's conditions): one value per
  // parameter, in order, the count checked in the same way.
  using Value = std::variant<std::int64_t, double, std::string_view, std::nullptr_t>;
  Statement& bind_all(std::span<const Value> values);

  // Steps once: true when a row is ready to be read, false when the statement is done.
  bool step();
  // Steps to the end of a statement that returns no rows.
  void execute();

  // Typed reads of the current row. An unexpected storage class is a storage failure; a real
  // read accepts integers and converts them.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  // The same text without a copy: valid until the statement steps again or goes back.
  std::string_view column_text_view(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* statement);

  void check_parameter_count(int given) const;
  void bind_one(int index, std::int64_t value);
  void bind_one(int index, int value) { bind_one(index, static_cast<std::int64_t>(value)); }
  void bind_one(int index, bool value) {
    bind_one(index, static_cast<std::int64_t>(value ? 1 : 0));
  }
  void bind_one(int index, double value);
  void bind_one(int index, std::string_view value);
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, const char* value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, std::nullptr_t);

  Connection* connection_;
  sqlite3_stmt* statement_;
};

class Connection {
 public:
  // Opens (creating if missing) read-write, with URI names and without SQLite's per-connection
  // mutex; turns extended result codes on and sets the busy timeout to 5000 ms.
  static Connection open(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();  // finalizes the cached statements and closes

  // The cached prepared statement for `sql`, compiled on first use on this connection.
  Statement prepare(std::string_view sql);
  // Runs a batch of statements (no parameters, no rows).
  void execute_batch(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  // The rows inserted, updated or deleted on this connection since it opened, by triggers too.
  std::int64_t total_changes() const;

  // Whether a statement of the cache has run on this connection without failing, other than
  // the transactions' own (BEGIN, COMMIT, ROLLBACK, which read nothing). Every such statement
  // names a table, so the engine has read the file's schema through the connection's key: the
  // key is proven to open the file.
  bool has_read() const { return has_read_; }
  // Whether a transaction is open on the connection (one that failed to roll back, after a
  // Transaction has gone).
  bool in_transaction() const;
  // Sets the page cache to `mib` MiB once the connection has read the file: the pragma reads
  // the file's schema, which on a connection whose key has not yet proven itself would fail
  // there. A size already set costs nothing.
  void size_page_cache(std::uint32_t mib);
  // Moves every commit of the write-ahead log into the database file and empties the log
  // (checkpoint TRUNCATE): false when a read of another connection still needs part of it.
  bool empty_write_ahead_log();

  // The engine's text of the first failure on this connection that says the file is damaged: a
  // page that fails its check (malformed, or its authentication code: SQLITE_CORRUPT), or a file
  // that no longer reads as a database once the key has read it (SQLITE_NOTADB after has_read(),
  // where before it the key is simply wrong). Empty while there is none.
  const std::string& damage() const { return damage_; }

  sqlite3* handle() const { return db_; }
  // The engine's message for the last failure on this connection, as a storage failure.
  [[noreturn]] void throw_last_error();

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(sqlite3* db);
  void give_back(sqlite3_stmt* statement);
  // Runs a statement that begins or ends a transaction, which proves nothing of the key.
  void run_transaction_statement(std::string_view sql);
  // Throws the engine's failure `result` as an Error, its damage kept (damage()).
  [[noreturn]] void throw_engine_failure(int result, std::string_view text);

  sqlite3* db_ = nullptr;
  bool has_read_ = false;
  std::uint32_t page_cache_mib_ = 0;  // 0: the engine's default
  std::string damage_;
  // Idle compiled statements by SQL text; a statement on loan is absent until it comes back.
  std::unordered_multimap<std::string, sqlite3_stmt*> cache_;
};

// Savepoint: a part of the transaction already open on the connection, which ends on its own
// (SAVEPOINT, RELEASE, ROLLBACK TO) while its changes stay the enclosing transaction's, committed
// or lost with it. Several writes share one transaction that way, each in a savepoint of its
// own (database/write_group.hpp).
enum class TransactionMode { Deferred, Immediate, Savepoint };

class Transaction {
 public:
  // Executes "BEGIN DEFERRED", "BEGIN IMMEDIATE" or "SAVEPOINT request".
  Transaction(Connection& connection, TransactionMode mode);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();  // rollback() unless committed; a failing rollback is ignored

  // "COMMIT" ("RELEASE request" for a savepoint); on failure the guard still rolls back.
  void commit();
  // "ROLLBACK" ("ROLLBACK TO request", then "RELEASE request"); nothing when the transaction has
  // ended already (committed, or rolled back by the engine itself). Throws on failure.
  void rollback();

  Connection& connection() { return connection_; }
  Statement prepare(std::string_view sql) { return connection_.prepare(sql); }

  // The time every change of this transaction is stamped with: `take` computes it on the first
  // call, and every later call returns that same value. The rule is the item store's
  // (item_store::change_time); the value is kept here because it lives exactly as long as the
  // transaction, so no two changes of one transaction can be stamped differently.
  template <class Take>
  std::int64_t change_time(Take&& take) {
    if (!change_time_) change_time_ = take();
    return *change_time_;
  }

 private:
  Connection& connection_;
  const bool savepoint_;
  bool open_ = true;
  std::optional<std::int64_t> change_time_;
};

}  // namespace quarn::sql
