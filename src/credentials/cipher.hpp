// Process-wide values created on first use: CIPHER, the XChaCha20-Poly1305 cipher of plugin
// credentials (256-bit key, 192-bit nonce, 128-bit tag, no associated data), keyed once per
// process from 32 secure random bytes that never leave memory.
//
// Thread-safety: process_cipher() is created under a once-only initialisation that is safe when
// several threads reach it at once; encrypt and decrypt share it without a lock afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "secret_buffer.hpp"

namespace quarn {

class XChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kTagBytes = 16;

  // `key` holds kKeyBytes bytes.
  explicit XChaCha20Poly1305(SecretBuffer key);

  // Ciphertext followed by the tag. Throws Error::cipher on failure.
  std::vector<std::uint8_t> encrypt(const std::uint8_t* nonce, const std::uint8_t* plain,
                                    std::size_t size) const;
  // The plaintext, in secret storage. Throws Error::cipher on a wrong tag or a short input.
  SecretBuffer decrypt(const std::uint8_t* nonce, const std::uint8_t* cipher,
                       std::size_t size) const;

 private:
  SecretBuffer key_;
};

// 32 bytes from the secure random source.
SecretBuffer generate_xchacha20poly1305_cipher();

const XChaCha20Poly1305& process_cipher();

}  // namespace quarn
