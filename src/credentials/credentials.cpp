#include "credentials/credentials.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "credentials/cipher.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "sql/connection.hpp"

namespace quarn {

std::optional<Salt> read_salt(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  Salt salt;
  if (!file.read(reinterpret_cast<char*>(salt.data()), salt.size())) return std::nullopt;
  return salt;
}

namespace {

bool is_key_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

}  // namespace

DatabaseKey DatabaseKey::from(SecretBuffer&& text) {
  // Taken over, not copied: nothing but this object ever holds the key, and on a refusal the
  // storage is wiped as `key` goes.
  SecretBuffer key = std::move(text);
  for (char& c : std::span(key.data(), key.size())) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!is_key_character(c))
      throw Error(ErrorCode::database_key_invalid, "Invalid database key character");
  }
  return DatabaseKey(std::move(key));
}

namespace {

constexpr std::string_view kKeyHead = "PRAGMA key = \"x'";
constexpr std::string_view kKeyTail = "'\";";

// SQLCipher's derivation for a passphrase in its 4.x file format: PBKDF2-HMAC-SHA512 with
// 256,000 iterations over the passphrase text, salted with the first 16 bytes of the file,
// giving the 32-byte page key. Fixed by the format: every existing file was keyed this way.
constexpr int kKdfIterations = 256000;
constexpr std::size_t kPageKeyBytes = 32;

using Bytes = std::span<const std::uint8_t>;

Bytes bytes_of(const SecretBuffer& buffer) {
  return {buffer.bytes(), buffer.size()};
}

// PRAGMA key = "x'<the digits of each part, in order>'".
SecretBuffer key_statement(std::initializer_list<Bytes> parts) {
  std::size_t digits = 0;
  for (Bytes part : parts) digits += 2 * part.size();
  SecretBuffer statement(kKeyHead.size() + digits + kKeyTail.size());
  // One byte more than the text: bytes past the size are zero, so the statement ends in the
  // terminator the engine's prepare reads up to.
  statement.reserve(statement.size() + 1);
  char* out = std::copy(kKeyHead.begin(), kKeyHead.end(), statement.data());
  for (Bytes part : parts) out = hex::encode_into(out, part.data(), part.size());
  std::copy(kKeyTail.begin(), kKeyTail.end(), out);
  return statement;
}

// The legacy sqlite3_prepare is used on purpose: prepare_v2/v3 (and so sqlite3_exec and the
// statement cache) keep a private copy of the SQL text for the life of the statement, a copy of
// the key we could not wipe. The legacy interface keeps none.
void run_key_statement(sql::Connection& connection, const char* statement) {
  sqlite3* db = connection.handle();
  const char* next = statement;
  while (*next != '\0') {
    sqlite3_stmt* compiled = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare(db, next, -1, &compiled, &tail) != SQLITE_OK) {
      connection.throw_last_error();
    }
    next = tail;
    if (compiled == nullptr) continue;  // only blanks or a comment were left
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(compiled);
    // With the legacy interface the specific failure is only known after finalizing.
    if (sqlite3_finalize(compiled) != SQLITE_OK || rc != SQLITE_DONE) {
      connection.throw_last_error();
    }
  }
}

}  // namespace

void PageKey::apply(sql::Connection& connection) const {
  run_key_statement(connection, statement_.data());
}

bool PageKey::same_as(const PageKey& other) const {
  return statement_.size() == other.statement_.size() &&
         sodium_memcmp(statement_.data(), other.statement_.data(), statement_.size()) == 0;
}

bool DatabaseKey::is_raw_key() const {
  return text_.size() == kPageKeyBytes || text_.size() == kPageKeyBytes + Salt().size();
}

PageKey DatabaseKey::own_statement() const {
  return PageKey(key_statement({bytes_of(text_)}), !is_raw_key());
}

void DatabaseKey::execute_sqlite_pragma(sql::Connection& connection) const {
  own_statement().apply(connection);
}

void DatabaseKey::execute_sqlite_pragma(sql::Connection& connection, const Salt& salt) const {
  page_key(salt).apply(connection);
}

PageKey DatabaseKey::page_key(const std::optional<Salt>& salt) const {
  // Keys of 32 and 48 characters give 64 or 96 digits, which the engine takes as a raw key (with
  // its salt) and derives nothing from.
  if (!salt || is_raw_key()) return own_statement();

  // The passphrase, exactly as the key's own statement hands it to the engine: x'<digits>'.
  SecretBuffer passphrase(3 + 2 * text_.size());
  char* out = std::copy_n("x'", 2, passphrase.data());
  *hex::encode_into(out, text_.bytes(), text_.size()) = '\'';
  SecretBuffer derived(kPageKeyBytes);
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt->data(),
                        static_cast<int>(salt->size()), kKdfIterations, EVP_sha512(),
                        static_cast<int>(derived.size()), derived.bytes()) != 1) {
    throw Error::storage("key derivation failed");
  }
  // The raw form x'<page key><salt>' makes the engine use the key as it stands.
  return PageKey(key_statement({bytes_of(derived), Bytes(*salt)}), false);
}

PluginAuthData encrypt_database_key(const DatabaseKey& key) {
  const XChaCha20Poly1305& cipher = process_cipher();
  std::array<std::uint8_t, XChaCha20Poly1305::kNonceBytes> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  const SecretBuffer plain = hex::decode_secret(key.text());
  const std::vector<std::uint8_t> sealed =
      cipher.encrypt(nonce.data(), plain.bytes(), plain.size());
  return PluginAuthData{hex::encode(nonce.data(), nonce.size()), hex::encode(sealed)};
}

DatabaseKey extract_database_key(const PluginAuthData& data) {
  if (data.nonce.size() != 2 * XChaCha20Poly1305::kNonceBytes) {
    throw Error(ErrorCode::plugin_credential_invalid,
                "PluginAuth nonce should be 48 hex characters");
  }
  const std::vector<std::uint8_t> nonce = hex::decode(data.nonce);
  const std::vector<std::uint8_t> sealed = hex::decode(data.encrypted_permissions);
  const SecretBuffer plain = process_cipher().decrypt(nonce.data(), sealed.data(), sealed.size());
  if (plain.size() != 32) {
    throw Error(ErrorCode::plugin_credential_invalid,
                "Key has incorrect length: " + std::to_string(plain.size()));
  }
  // from() upper-cases the digits.
  SecretBuffer text(2 * plain.size());
  hex::encode_into(text.data(), plain.bytes(), plain.size());
  return DatabaseKey::from(std::move(text));
}

DatabaseKey resolve_database_key(AuthKey&& auth) {
  return std::visit(
      [](auto&& credential) -> DatabaseKey {
        using Credential = std::decay_t<decltype(credential)>;
        if constexpr (std::is_same_v<Credential, PluginAuth>) {
          return extract_database_key(credential.data);
        } else {
          return DatabaseKey::from(std::move(credential.database_key));
        }
      },
      std::move(auth));
}

}  // namespace quarn
