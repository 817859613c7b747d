#include "credentials/credentials.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "credentials/cipher.hpp"
#include "error.hpp"
#include "hex.hpp"
#include "sql/connection.hpp"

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

// Writes the hexadecimal digits of `data` at `out`; returns the position after them.
char* put_hex(char* out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 0x0f];
  }
  return out;
}

void append_hex(std::string& out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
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

PageKey::PageKey(std::size_t size, bool derives_on_open)
    : size_(size), derives_on_open_(derives_on_open) {
  // sodium_malloc needs the library initialised; sodium_init runs once and is thread-safe.
  [[maybe_unused]] static const int initialized = sodium_init();
  statement_ = static_cast<char*>(sodium_malloc(size + 1));
  if (statement_ == nullptr) throw std::bad_alloc();
  statement_[size] = '\0';
}

PageKey::PageKey(PageKey&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      derives_on_open_(other.derives_on_open_) {}

// sodium_free wipes the whole allocation before it releases it.
PageKey::~PageKey() {
  sodium_free(statement_);
}

void PageKey::apply(sql::Connection& connection) const {
  run_key_statement(connection, statement_);
}

bool DatabaseKey::is_raw_key() const {
  return size_ == kPageKeyBytes || size_ == kPageKeyBytes + Salt().size();
}

PageKey DatabaseKey::own_statement() const {
  PageKey own(kKeyHead.size() + 2 * size_ + kKeyTail.size(), !is_raw_key());
  char* out = std::copy(kKeyHead.begin(), kKeyHead.end(), own.statement_);
  out = put_hex(out, reinterpret_cast<const unsigned char*>(data_), size_);
  std::copy(kKeyTail.begin(), kKeyTail.end(), out);
  return own;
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
  std::string passphrase;
  WipeOnExit guard(passphrase);
  std::array<unsigned char, kPageKeyBytes> derived;
  struct WipeDerived {
    std::array<unsigned char, kPageKeyBytes>& key;
    ~WipeDerived() { sodium_memzero(key.data(), key.size()); }
  } wipe_derived{derived};

  passphrase.reserve(3 + 2 * size_);
  passphrase.append("x'");
  append_hex(passphrase, reinterpret_cast<const unsigned char*>(data_), size_);
  passphrase.push_back('\'');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt->data(),
                        static_cast<int>(salt->size()), kKdfIterations, EVP_sha512(),
                        static_cast<int>(derived.size()), derived.data()) != 1) {
    throw Error::storage("key derivation failed");
  }

  // The raw form x'<page key><salt>' makes the engine use the key as it stands.
  PageKey raw(kKeyHead.size() + 2 * (derived.size() + salt->size()) + kKeyTail.size(), false);
  char* out = std::copy(kKeyHead.begin(), kKeyHead.end(), raw.statement_);
  out = put_hex(out, derived.data(), derived.size());
  out = put_hex(out, salt->data(), salt->size());
  std::copy(kKeyTail.begin(), kKeyTail.end(), out);
  return raw;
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
