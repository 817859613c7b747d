#include "support/database_file.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <string_view>

#include "support/text.hpp"

namespace quarn::test {

std::string integrity_as_left(const std::filesystem::path& file, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, which exists even after most failed opens, so it is
    // copied before the close.
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    return "cannot open: " + message;
  }
  // Closing the last connection would otherwise copy the write-ahead log into the database and
  // delete it.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::string statement = "PRAGMA key = \"x'";
  // The key 0a1b becomes 0A1B and is passed as x'30413142'.
  for (const char c : upper(key)) statement += fmt::format("{:02x}", c);
  // The engine's diagnostics of a wrong key would only clutter the output.
  statement += "'\"; PRAGMA cipher_log_level = NONE;";
  sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
  std::string result;
  const int rc = sqlite3_exec(
      db, "PRAGMA integrity_check;",
      [](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, nullptr);
  // An error replaces whatever rows had been gathered before it.
  if (rc != SQLITE_OK) result = std::string("integrity_check failed: ") + sqlite3_errmsg(db);
  sqlite3_close(db);
  return result;
}

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kReservedBytes = 80;  // the IV's 16, then the HMAC-SHA512's 64
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kWalHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;

// The plaintext of the page image `page` (page number `number`).
std::string decrypt_page(std::string_view page, std::uint32_t number, const std::string& key) {
  const std::size_t skip = number == 1 ? kSaltBytes : 0;
  const auto* in = reinterpret_cast<const unsigned char*>(page.data());
  // Page 1 yields 4096 - 80 - 16 = 4000 bytes and other pages 4016, both whole numbers of 16-byte
  // AES blocks.
  const int length = static_cast<int>(kPageBytes - kReservedBytes - skip);
  std::string plain(static_cast<std::size_t>(length), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int written = 0;
  // Padding is off because pages carry none; with it on, OpenSSL would hold back the last block.
  // The IV is read from the start of the reserved bytes.
  const bool ok = context != nullptr &&
                  EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
                                     reinterpret_cast<const unsigned char*>(key.data()),
                                     in + kPageBytes - kReservedBytes) == 1 &&
                  EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                  EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()),
                                    &written, in + skip, length) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok ? plain : std::string();
}

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char byte : bytes.substr(0, 4)) {
    // The cast stops a byte of 0x80 or more from sign-extending over the higher bits. Bytes 00 00
    // 01 02 give 258.
    value = (value << 8) | static_cast<unsigned char>(byte);
  }
  return value;
}

}  // namespace

std::string decrypted_pages(const std::filesystem::path& file, const std::string& page_key) {
  // AES-256 reads 32 bytes from the key pointer without knowing its length.
  if (page_key.size() != 32) return "";
  const std::string database = read_file(file);
  std::string plain;
  // Pages are numbered from 1, so offset 8192 is page 3. An incomplete page at the end is ignored.
  for (std::size_t at = 0; at + kPageBytes <= database.size(); at += kPageBytes) {
    plain += decrypt_page(std::string_view(database).substr(at, kPageBytes),
                          static_cast<std::uint32_t>(at / kPageBytes + 1), page_key);
  }
  const std::string log = read_file(file.string() + "-wal");
  for (std::size_t at = kWalHeaderBytes; at + kFrameHeaderBytes + kPageBytes <= log.size();
       at += kFrameHeaderBytes + kPageBytes) {
    const std::string_view frame = std::string_view(log).substr(at, kFrameHeaderBytes + kPageBytes);
    // A frame header begins with its page number, which tells whether the image starts with the
    // salt.
    plain += decrypt_page(frame.substr(kFrameHeaderBytes), big_endian(frame), page_key);
  }
  return plain;
}

void flip(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size) {
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(size, '\0');
  stream.seekg(static_cast<std::streamoff>(offset));
  stream.read(bytes.data(), static_cast<std::streamsize>(size));
  for (char& byte : bytes) byte = static_cast<char>(~byte);
  // A stream needs a seek between reading and writing, and this one also returns to the start of
  // the range.
  stream.seekp(static_cast<std::streamoff>(offset));
  stream.write(bytes.data(), static_cast<std::streamsize>(size));
}

}  // namespace quarn::test
