// StreamCipher: XChaCha20-Poly1305 (the IETF construction, empty associated data) computed
// piece by piece, so that a stored file of any size is sealed or opened in constant memory.
//
// The bytes are those of the one-shot construction: ciphertext as long as the plain content,
// then the 16-byte tag. It is built from the primitives: HChaCha20 of the key and the first 16
// nonce bytes is the subkey; the ChaCha20-IETF nonce is four zero bytes and nonce bytes 16..23;
// keystream block 0 keys Poly1305, blocks 1.. encrypt; Poly1305 covers the ciphertext padded to
// 16 bytes and then the associated-data and ciphertext lengths as 8-byte little-endian numbers.
//
// One StreamCipher carries one message through one pass. Each byte of the message goes through
// exactly one of encrypt, decrypt or authenticate, in order; pieces may have any length. The
// subkey, the partial keystream block and the Poly1305 state live in secret memory.
//
// Thread-safety: one thread at a time; it may be handed between threads.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "secret_buffer.hpp"

namespace quarn::file_store {

class StreamCipher {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 24;
  static constexpr std::size_t kTagBytes = 16;
  using Tag = std::array<std::uint8_t, kTagBytes>;

  // `key` holds kKeyBytes, `nonce` kNonceBytes; neither is kept.
  StreamCipher(const std::uint8_t* key, const std::uint8_t* nonce);
  StreamCipher(const StreamCipher&) = delete;
  StreamCipher& operator=(const StreamCipher&) = delete;

  // `in` may equal `out`. A message longer than the construction allows throws Error::cipher.
  void encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size);
  void decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size);
  // Takes ciphertext into the tag without decrypting it: the verification pass.
  void authenticate(const std::uint8_t* cipher, std::size_t size);

  // The tag of everything passed so far. Call once, after the last piece.
  Tag finish();
  // finish(), compared with `tag` (kTagBytes) in constant time.
  bool verify(const std::uint8_t* tag);

 private:
  void apply_keystream(const std::uint8_t* in, std::uint8_t* out, std::size_t size);
  void count(std::size_t size);

  // Everything that depends on the key.
  struct Keyed {
    std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> subkey;
    // The rest of the keystream block that the last piece began; used_ == 64 when none is left.
    std::array<std::uint8_t, 64> block;
    crypto_onetimeauth_state mac;
  };

  SecretBuffer storage_{sizeof(Keyed)};
  Keyed& keyed_;  // lives in storage_
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> stream_nonce_;
  std::size_t used_ = 64;
  std::uint64_t next_block_ = 1;
  std::uint64_t message_bytes_ = 0;
};

}  // namespace quarn::file_store
