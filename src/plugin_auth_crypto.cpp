#include "plugin_auth_crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sqlite3.h>

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "database_api/connection.hpp"
#include "error.hpp"
#include "global_static.hpp"
#include "hex.hpp"

namespace quarn {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

void wipe(std::string& text) {
  // capacity() excludes the terminator, so the range stays inside the buffer, small-string
  // buffer included.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  sodium_memzero(bytes.data(), bytes.capacity());
}

// Wipes its texts when the scope ends, whichever way it ends.
template <class... Buffers>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffers&... buffers) : buffers_(buffers...) {}
  ~WipeOnExit() {
    std::apply([](auto&... buffer) { (wipe(buffer), ...); }, buffers_);
  }

 private:
  std::tuple<Buffers&...> buffers_;
};

bool is_key_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

}  // namespace

DatabaseKey DatabaseKey::from(std::string&& text) {
  WipeOnExit guard(text);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (char c : text) {
    if (!is_key_character(c)) throw Error(400, "Invalid database key character");
  }
  // The key gets storage of its own, sized exactly, so that nothing but this object ever holds
  // it and its destructor knows every byte to wipe.
  const std::size_t size = text.size();
  char* data = new char[size == 0 ? 1 : size];
  std::memcpy(data, text.data(), size);
  return DatabaseKey(data, size, size == 0 ? 1 : size);
}

DatabaseKey::DatabaseKey(DatabaseKey&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

DatabaseKey& DatabaseKey::operator=(DatabaseKey&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

DatabaseKey::~DatabaseKey() {
  release();
}

void DatabaseKey::release() noexcept {
  if (data_ != nullptr) {
    sodium_memzero(data_, capacity_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

namespace {

constexpr std::string_view kKeyHead = "PRAGMA key = \"x'";
constexpr std::string_view kKeyTail = "'\";";

// SQLCipher's derivation for a passphrase in its 4.x file format: PBKDF2-HMAC-SHA512 with
// 256,000 iterations over the passphrase text, salted with the first 16 bytes of the file,
// giving the 32-byte page key. Fixed by the format: every existing file was keyed this way.
constexpr int kKdfIterations = 256000;
constexpr std::size_t kPageKeyBytes = 32;

void append_hex(std::string& out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
}

// The legacy sqlite3_prepare is used on purpose: prepare_v2/v3 (and so sqlite3_exec and the
// statement cache) keep a private copy of the SQL text for the life of the statement, a copy of
// the key we could not wipe. The legacy interface keeps none.
void run_key_statement(database_api::Connection& connection, const std::string& statement) {
  sqlite3* db = connection.handle();
  const char* next = statement.c_str();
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

void DatabaseKey::execute_sqlite_pragma(database_api::Connection& connection) const {
  std::string statement;
  WipeOnExit guard(statement);
  // Reserved at its final size: a growing string would leave copies of the key behind in the
  // buffers it frees.
  statement.reserve(kKeyHead.size() + 2 * size_ + kKeyTail.size());
  statement.append(kKeyHead);
  append_hex(statement, reinterpret_cast<const unsigned char*>(data_), size_);
  statement.append(kKeyTail);
  run_key_statement(connection, statement);
}

void DatabaseKey::execute_sqlite_pragma(database_api::Connection& connection,
                                        const std::array<std::uint8_t, 16>& salt) const {
  // 64 or 96 digits are no passphrase: SQLCipher takes them as a raw key (with its salt), and
  // derives nothing.
  if (2 * size_ == 2 * kPageKeyBytes || 2 * size_ == 2 * (kPageKeyBytes + salt.size())) {
    execute_sqlite_pragma(connection);
    return;
  }
  // The passphrase, exactly as the statement above hands it to SQLCipher: x'<digits>'.
  std::string passphrase;
  std::string statement;
  std::array<unsigned char, kPageKeyBytes> page_key;
  WipeOnExit guard(passphrase, statement);
  struct WipeKey {
    std::array<unsigned char, kPageKeyBytes>& key;
    ~WipeKey() { sodium_memzero(key.data(), key.size()); }
  } wipe_page_key{page_key};

  passphrase.reserve(3 + 2 * size_);
  passphrase.append("x'");
  append_hex(passphrase, reinterpret_cast<const unsigned char*>(data_), size_);
  passphrase.push_back('\'');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), kKdfIterations, EVP_sha512(),
                        static_cast<int>(page_key.size()), page_key.data()) != 1) {
    throw Error::storage("key derivation failed");
  }

  // The raw form x'<page key><salt>' makes SQLCipher use the key as it stands.
  statement.reserve(kKeyHead.size() + 2 * (page_key.size() + salt.size()) + kKeyTail.size());
  statement.append(kKeyHead);
  append_hex(statement, page_key.data(), page_key.size());
  append_hex(statement, salt.data(), salt.size());
  statement.append(kKeyTail);
  run_key_statement(connection, statement);
}

PluginAuthData encrypt_database_key(const DatabaseKey& key) {
  const XChaCha20Poly1305& cipher = CIPHER();
  std::array<std::uint8_t, XChaCha20Poly1305::kNonceBytes> nonce;
  randombytes_buf(nonce.data(), nonce.size());
  std::vector<std::uint8_t> plain = hex::decode(key.text());
  WipeOnExit guard(plain);
  const std::vector<std::uint8_t> sealed = cipher.encrypt(nonce.data(), plain.data(), plain.size());
  return PluginAuthData{hex::encode(nonce.data(), nonce.size()), hex::encode(sealed)};
}

DatabaseKey extract_database_key(const PluginAuthData& data) {
  if (data.nonce.size() != 2 * XChaCha20Poly1305::kNonceBytes) {
    throw Error(400, "PluginAuth nonce should be 48 hex characters");
  }
  const std::vector<std::uint8_t> nonce = hex::decode(data.nonce);
  const std::vector<std::uint8_t> sealed = hex::decode(data.encrypted_permissions);
  std::vector<std::uint8_t> plain = CIPHER().decrypt(nonce.data(), sealed.data(), sealed.size());
  WipeOnExit guard(plain);
  if (plain.size() != 32) {
    throw Error(400, "Key has incorrect length: " + std::to_string(plain.size()));
  }
  // from() upper-cases the digits and wipes this intermediate text.
  return DatabaseKey::from(hex::encode(plain));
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
