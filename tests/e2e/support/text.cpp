/*
 * Turns files, bytes and text into plain strings for comparison, with libsodium doing the
 * hexadecimal and the hashing.
 */
#include "support/text.hpp"

#include <sodium.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace quarn::test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// sodium_bin2hex also writes a terminating NUL, so the buffer has one character more than the
// digits, dropped afterwards: 0x0f 0xa0 gives "0fa0".
std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string text(2 * size + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), data, size);
  text.pop_back();
  return text;
}

std::string sha256(const std::string& content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size());
  return to_hex(digest, sizeof digest);
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, hence the unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace quarn::test
