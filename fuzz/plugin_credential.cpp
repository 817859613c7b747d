// A plugin credential as a plugin sends it back: the nonce and the encrypted key, split at the
// first line feed of the input. It either yields a key or fails with an Error; a credential the
// server issued always yields its key again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "credentials/credentials.hpp"
#include "error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  quarn::PluginAuthData credential;
  credential.nonce = std::string(input.substr(0, split));
  credential.encrypted_permissions =
      split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));
  try {
    (void)quarn::extract_database_key(credential);
  } catch (const quarn::Error&) {
  }

  // The same bytes as a key the server issues a credential for.
  try {
    const quarn::DatabaseKey key = quarn::DatabaseKey::from(quarn::SecretBuffer::copy_of(input));
    const quarn::DatabaseKey back = quarn::extract_database_key(quarn::encrypt_database_key(key));
    if (back.text() != key.text()) std::abort();
  } catch (const quarn::Error&) {
  }
  return 0;
}
