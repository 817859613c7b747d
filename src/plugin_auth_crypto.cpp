#include "plugin_auth_crypto.hpp"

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

void DatabaseKey::execute_sqlite_pragma(database_api::Connection& connection) const {
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  std::string digits;
  std::string statement;
  WipeOnExit guard(digits, statement);
  // Both texts are reserved at their final size: a growing string would leave copies of the key
  // behind in buffers it frees.
  digits.reserve(size_ * 2);
  for (std::size_t i = 0; i < size_; ++i) {
    const auto byte = static_cast<unsigned char>(data_[i]);
    digits.push_back(kDigits[byte >> 4]);
    digits.push_back(kDigits[byte & 0x0f]);
  }
  statement.reserve(kHead.size() + digits.size() + kTail.size());
  statement.append(kHead).append(digits).append(kTail);

  // The legacy sqlite3_prepare is used on purpose: prepare_v2/v3 (and so sqlite3_exec and the
  // statement cache) keep a private copy of the SQL text for the life of the statement, a copy
  // of the key we could not wipe. The legacy interface keeps none.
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
