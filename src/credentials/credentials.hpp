// Credentials: the DatabaseKey of one request, and the plugin credential that carries it
// encrypted with the process-wide CIPHER (cipher.hpp).
//
// Every key here, and everything derived from one (the keying statements, the page key, the
// plaintext of a credential), lives in a SecretBuffer (secret_buffer.hpp): locked memory, wiped
// when it is released, never copied. A DatabaseKey takes over the buffer its text was decoded
// into rather than copying it.
//
// What that promise does not cover, honestly: before a key reaches a SecretBuffer it passes
// through buffers this code does not own. Request bodies and the read buffers of both
// transports are SecretBuffers themselves (so are the HTTP/1.1 parser's header fields; TLS wipes
// each decrypted record once it has been handed over; the HTTP/2 session wipes what it frees,
// its header table included), and the text of a parsed key is wiped in the parsed value once it
// has been copied out; the JSON parser's scratch buffers are wiped as they are freed
// (WipedFrees), and the stack and vector registers that a connection's reads, a body's pieces
// and a database task used are wiped after them (wipe_stack). But
// the HTTP/2 header table keeps an upload's target (which carries a key) in
// unlocked memory until the connection ends, and the kernel's socket buffers hold what they were
// sent until they are reused; the sessions wipe their own copies of a target once it is decided. So
// the key is wiped wherever Quarn keeps it, not everywhere it has been. The database engine keeps
// its own copy of the page key while a connection is open and wipes it when the connection closes.
//
// Thread-safety: a DatabaseKey belongs to one request on one thread. encrypt_database_key and
// extract_database_key may run on any number of threads at once (CIPHER is created once).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "requests.hpp"
#include "secret_buffer.hpp"

namespace quarn {

namespace sql {
class Connection;
}

// The keying of one owner database in the form the engine applies without deriving anything:
// the statement PRAGMA key = "x'<page key><salt>'" (or the key's own statement when the key text
// already is a raw key). Derived once, it keys any number of further connections to that file
// in microseconds. Move-only.
//
// Thread-safety: apply() may run on several threads at once; the object is immutable.
class PageKey {
 public:
  // Keys `connection`; a failure is the storage failure.
  void apply(sql::Connection& connection) const;

  // Whether the engine still derives from it when a connection keyed with it first reads: a
  // passphrase for a file that did not exist yet.
  bool derives_on_open() const { return derives_on_open_; }

  // Whether `other` keys a connection with the same statement (so, for the same file, with the
  // same key): compared in constant time.
  bool same_as(const PageKey& other) const;

 private:
  friend class DatabaseKey;
  PageKey(SecretBuffer statement, bool derives_on_open)
      : statement_(std::move(statement)), derives_on_open_(derives_on_open) {}
  SecretBuffer statement_;  // ends in a terminator
  bool derives_on_open_;
};

using Salt = std::array<std::uint8_t, 16>;

// The salt of an existing database file: its first 16 bytes. A new or empty file has none yet;
// the engine draws it when it writes the first page.
std::optional<Salt> read_salt(const std::filesystem::path& path);

class DatabaseKey {
 public:
  // Takes over `text`'s storage (the key is never copied), upper-cases ASCII letters in place,
  // then accepts only 0-9 and A-Z (any length, also empty). On a refused character the storage
  // is wiped and released, and Error 400 "Invalid database key character" is thrown.
  static DatabaseKey from(SecretBuffer&& text);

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

  std::string_view text() const { return text_.view(); }

  // Test hook: the storage, to check that it is wiped.
  const SecretBuffer& storage_for_test() const { return text_; }

 private:
  explicit DatabaseKey(SecretBuffer text) : text_(std::move(text)) {}
  // PRAGMA key = "x'<two hex digits per key character>'", the statement the engine derives from.
  PageKey own_statement() const;
  // 32 or 48 characters: the engine takes the statement's digits as a raw key.
  bool is_raw_key() const;

  SecretBuffer text_;
};

// Issues a plugin credential for `key` (lower-case hexadecimal nonce and ciphertext).
PluginAuthData encrypt_database_key(const DatabaseKey& key);

// Reads a plugin credential back into the key it carries.
DatabaseKey extract_database_key(const PluginAuthData& data);

// The credential of a request as its DatabaseKey: "PluginAuth" through extract_database_key,
// "ClientAuth" through DatabaseKey::from.
DatabaseKey resolve_database_key(AuthKey&& auth);

}  // namespace quarn
