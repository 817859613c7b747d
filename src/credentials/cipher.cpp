#include "credentials/cipher.hpp"

#include <sodium.h>

#include "error.hpp"

namespace quarn {

namespace {

// The cipher's failures carry no detail: telling a wrong tag from a short input would only help
// someone probing credentials.
constexpr std::string_view kCipherFailure = "aead::Error";

void ensure_sodium() {
  // sodium_init is itself safe to call from several threads; the static makes it run once.
  static const int status = sodium_init();
  if (status < 0) throw Error::cipher(kCipherFailure);
}

}  // namespace

XChaCha20Poly1305::XChaCha20Poly1305(const std::array<std::uint8_t, kKeyBytes>& key) : key_(key) {
  static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
}

XChaCha20Poly1305::~XChaCha20Poly1305() {
  sodium_memzero(key_.data(), key_.size());
}

std::vector<std::uint8_t> XChaCha20Poly1305::encrypt(const std::uint8_t* nonce,
                                                     const std::uint8_t* plain,
                                                     std::size_t size) const {
  std::vector<std::uint8_t> sealed(size + kTagBytes);
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain, size, nullptr,
                                                 0, nullptr, nonce, key_.data()) != 0) {
    throw Error::cipher(kCipherFailure);
  }
  sealed.resize(sealed_size);
  return sealed;
}

std::vector<std::uint8_t> XChaCha20Poly1305::decrypt(const std::uint8_t* nonce,
                                                     const std::uint8_t* cipher,
                                                     std::size_t size) const {
  if (size < kTagBytes) throw Error::cipher(kCipherFailure);
  std::vector<std::uint8_t> plain(size - kTagBytes);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, cipher, size,
                                                 nullptr, 0, nonce, key_.data()) != 0) {
    throw Error::cipher(kCipherFailure);
  }
  plain.resize(plain_size);
  return plain;
}

std::array<std::uint8_t, 32> generate_xchacha20poly1305_cipher() {
  ensure_sodium();
  std::array<std::uint8_t, 32> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

const XChaCha20Poly1305& CIPHER() {
  // A function-local static: built once, even when several request threads arrive together.
  // The temporary holding the drawn key lives until the cipher has copied it, then wipes it.
  struct FreshKey {
    std::array<std::uint8_t, 32> bytes = generate_xchacha20poly1305_cipher();
    ~FreshKey() { sodium_memzero(bytes.data(), bytes.size()); }
  };
  static const XChaCha20Poly1305 cipher(FreshKey().bytes);
  return cipher;
}

}  // namespace quarn
