#include "credentials/cipher.hpp"

#include <sodium.h>

#include <utility>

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

XChaCha20Poly1305::XChaCha20Poly1305(SecretBuffer key) : key_(std::move(key)) {
  static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  static_assert(kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (key_.size() != kKeyBytes) throw Error::cipher(kCipherFailure);
}

std::vector<std::uint8_t> XChaCha20Poly1305::encrypt(const std::uint8_t* nonce,
                                                     const std::uint8_t* plain,
                                                     std::size_t size) const {
  std::vector<std::uint8_t> sealed(size + kTagBytes);
  unsigned long long sealed_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain, size, nullptr,
                                                 0, nullptr, nonce, key_.bytes()) != 0) {
    throw Error::cipher(kCipherFailure);
  }
  sealed.resize(sealed_size);
  return sealed;
}

SecretBuffer XChaCha20Poly1305::decrypt(const std::uint8_t* nonce, const std::uint8_t* cipher,
                                        std::size_t size) const {
  if (size < kTagBytes) throw Error::cipher(kCipherFailure);
  SecretBuffer plain(size - kTagBytes);
  unsigned long long plain_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes(), &plain_size, nullptr, cipher, size,
                                                 nullptr, 0, nonce, key_.bytes()) != 0) {
    throw Error::cipher(kCipherFailure);
  }
  plain.resize(plain_size);
  return plain;
}

SecretBuffer generate_xchacha20poly1305_cipher() {
  ensure_sodium();
  SecretBuffer key(XChaCha20Poly1305::kKeyBytes);
  randombytes_buf(key.data(), key.size());
  return key;
}

const XChaCha20Poly1305& process_cipher() {
  // A function-local static: built once, even when several request threads arrive together.
  static const XChaCha20Poly1305 cipher(generate_xchacha20poly1305_cipher());
  return cipher;
}

}  // namespace quarn
