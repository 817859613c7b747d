// Credentials: the DatabaseKey of one request, and the plugin credential that carries it
// encrypted with the process-wide CIPHER (cipher.hpp).
//
// A DatabaseKey holds the validated key text (ASCII digits and upper-case letters only) in
// storage of its own; when it is destroyed every byte of that storage, spare capacity included,
// is overwritten with zeros. It cannot be copied. Copies of key material made while keying a
// connection are wiped the same way once the key has been applied.
//
// What that promise does not cover, honestly: before a key becomes a DatabaseKey it passes
// through buffers this code does not own. The request body is wiped when its request ends, and
// the key's text is moved out of the parsed value and the remains wiped, but the JSON parser
// reads each text through a scratch buffer of its own (freed, not wiped), and the transport's
// read buffers (the HTTP/1.1 parser's, the HTTP/2 header table, TLS records, the
// kernel's) hold the bytes until they are reused. So the key is wiped wherever Quarn keeps it,
// not everywhere it has been; the database engine keeps its own copy of the page key while a
// connection is open and wipes it when the connection closes.
//
// Thread-safety: a DatabaseKey belongs to one request on one thread. encrypt_database_key and
// extract_database_key may run on any number of threads at once (CIPHER is created once).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "requests.hpp"

namespace quarn {

namespace sql {
class Connection;
}

// The keying of one owner database in the form the engine applies without deriving anything:
// the statement PRAGMA key = "x'<page key><salt>'" (or the key's own statement when the key text
// already is a raw key). Derived once, it keys any number of further connections to that file
// in microseconds. It lives in memory from sodium_malloc (guarded pages, kept out of swap) and is
// wiped and freed when the object goes. Move-only.
//
// Thread-safety: apply() may run on several threads at once; the object is immutable.
class PageKey {
 public:
  PageKey(PageKey&& other) noexcept;
  PageKey& operator=(PageKey&&) = delete;
  PageKey(const PageKey&) = delete;
  ~PageKey();

  // Keys `connection`; a failure is the storage failure.
  void apply(sql::Connection& connection) const;

  // Whether the engine still derives from it when a connection keyed with it first reads: a
  // passphrase for a file that did not exist yet.
  bool derives_on_open() const { return derives_on_open_; }

 private:
  friend class DatabaseKey;
  PageKey(std::size_t size, bool derives_on_open);
  char* statement_;
  std::size_t size_;
  bool derives_on_open_;
};

using Salt = std::array<std::uint8_t, 16>;

class DatabaseKey {
 public:
  // Upper-cases ASCII letters in place, then accepts only 0-9 and A-Z (any length, also empty).
  // On a refused character the whole storage of `text` is wiped and Error 400
  // "Invalid database key character" is thrown. The text is always left wiped and empty.
  static DatabaseKey from(std::string&& text);

  DatabaseKey(DatabaseKey&& other) noexcept;
  DatabaseKey& operator=(DatabaseKey&& other) noexcept;
  DatabaseKey(const DatabaseKey&) = delete;
  DatabaseKey& operator=(const DatabaseKey&) = delete;
  ~DatabaseKey();

  // Keys `connection` with PRAGMA key = "x'<two hex digits per key byte>'";
  // a failure is the storage failure.
  void execute_sqlite_pragma(sql::Connection& connection) const;

  // Keys `connection`, whose file exists and begins with `salt`, with the page key that
  // SQLCipher would derive from the statement above, derived here and applied in its raw form.
  // The keys, and so the file, are the same; what moves is the derivation (PBKDF2, 256,000
  // rounds): SQLCipher runs it at the first page read, under the database's shared lock, and no
  // writer can commit while any connection holds that lock, so with every request opening its
  // own connection concurrent writers would queue behind each other's derivations and run into
  // the busy timeout. Derived here, it holds no lock.
  void execute_sqlite_pragma(sql::Connection& connection, const Salt& salt) const;

  // The keying of the database file that begins with `salt`: the page key derived as above,
  // once. Without a salt (no file yet: the engine draws the salt when it creates it) it is the
  // key's own statement, from which the engine derives at the first read. Keys the engine takes
  // as raw keys need no derivation either way.
  PageKey page_key(const std::optional<Salt>& salt) const;

  std::string_view text() const { return {data_, size_}; }

  // Test hook: the raw storage, to check that it is wiped.
  const char* storage_for_test() const { return data_; }
  std::size_t capacity_for_test() const { return capacity_; }

 private:
  DatabaseKey(char* data, std::size_t size, std::size_t capacity)
      : data_(data), size_(size), capacity_(capacity) {}
  void release() noexcept;
  // PRAGMA key = "x'<two hex digits per key character>'", the statement the engine derives from.
  PageKey own_statement() const;
  // 32 or 48 characters: the engine takes the statement's digits as a raw key.
  bool is_raw_key() const;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Issues a plugin credential for `key` (lower-case hexadecimal nonce and ciphertext).
PluginAuthData encrypt_database_key(const DatabaseKey& key);

// Reads a plugin credential back into the key it carries.
DatabaseKey extract_database_key(const PluginAuthData& data);

// The credential of a request as its DatabaseKey: "PluginAuth" through extract_database_key,
// "ClientAuth" through DatabaseKey::from.
DatabaseKey resolve_database_key(AuthKey&& auth);

}  // namespace quarn
