#include "file_store/stream_cipher.hpp"

#include <algorithm>
#include <new>
#include <type_traits>

#include "error.hpp"

namespace quarn::file_store {

namespace {

// As the plugin credentials' cipher: a failure carries no detail for someone probing files.
constexpr std::string_view kCipherFailure = "aead::Error";

constexpr std::size_t kBlockBytes = 64;

void store_le64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

static_assert(StreamCipher::kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(StreamCipher::kNonceBytes == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(StreamCipher::kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// Keyed holds plain bytes only, so it needs no destructor: the buffer's wipe ends it. Blocks of
// secret memory are aligned for any of its members.
StreamCipher::StreamCipher(const std::uint8_t* key, const std::uint8_t* nonce)
    : keyed_(*new (storage_.data()) Keyed{}) {
  static_assert(std::is_trivially_destructible_v<Keyed> && alignof(Keyed) <= 64);
  static const int sodium_ready = sodium_init();
  if (sodium_ready < 0) throw Error::cipher(kCipherFailure);

  crypto_core_hchacha20(keyed_.subkey.data(), nonce, key, nullptr);
  std::fill_n(stream_nonce_.begin(), 4, std::uint8_t{0});
  std::copy_n(nonce + 16, 8, stream_nonce_.begin() + 4);

  // Keystream block 0 keys Poly1305; it is wiped once it has, and no partial block is left.
  crypto_stream_chacha20_ietf(keyed_.block.data(), keyed_.block.size(), stream_nonce_.data(),
                              keyed_.subkey.data());
  crypto_onetimeauth_init(&keyed_.mac, keyed_.block.data());
  wipe(keyed_.block.data(), keyed_.block.size());
}

void StreamCipher::count(std::size_t size) {
  // Block 0 keys Poly1305 and the block counter has 32 bits; beyond this limit the keystream
  // would repeat.
  if (size > crypto_aead_xchacha20poly1305_ietf_messagebytes_max() - message_bytes_) {
    throw Error::cipher(kCipherFailure);
  }
  message_bytes_ += size;
}

void StreamCipher::apply_keystream(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  while (size > 0 && used_ < kBlockBytes) {
    *out++ = *in++ ^ keyed_.block[used_++];
    --size;
  }
  const std::size_t whole = size - size % kBlockBytes;
  if (whole > 0) {
    crypto_stream_chacha20_ietf_xor_ic(out, in, whole, stream_nonce_.data(),
                                       static_cast<std::uint32_t>(next_block_),
                                       keyed_.subkey.data());
    next_block_ += whole / kBlockBytes;
    in += whole;
    out += whole;
    size -= whole;
  }
  if (size > 0) {
    keyed_.block.fill(0);
    crypto_stream_chacha20_ietf_xor_ic(
        keyed_.block.data(), keyed_.block.data(), keyed_.block.size(), stream_nonce_.data(),
        static_cast<std::uint32_t>(next_block_), keyed_.subkey.data());
    ++next_block_;
    used_ = 0;
    while (size > 0) {
      *out++ = *in++ ^ keyed_.block[used_++];
      --size;
    }
  }
}

void StreamCipher::encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  count(size);
  apply_keystream(in, out, size);
  crypto_onetimeauth_update(&keyed_.mac, out, size);
}

void StreamCipher::decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  count(size);
  // The ciphertext goes into the tag before it is overwritten (`in` may equal `out`).
  crypto_onetimeauth_update(&keyed_.mac, in, size);
  apply_keystream(in, out, size);
}

void StreamCipher::authenticate(const std::uint8_t* cipher, std::size_t size) {
  count(size);
  crypto_onetimeauth_update(&keyed_.mac, cipher, size);
}

StreamCipher::Tag StreamCipher::finish() {
  static constexpr std::uint8_t kZeros[16] = {};
  crypto_onetimeauth_update(&keyed_.mac, kZeros, (16 - message_bytes_ % 16) % 16);
  std::uint8_t lengths[16];
  store_le64(lengths, 0);  // no associated data
  store_le64(lengths + 8, message_bytes_);
  crypto_onetimeauth_update(&keyed_.mac, lengths, sizeof lengths);
  Tag tag;
  crypto_onetimeauth_final(&keyed_.mac, tag.data());
  return tag;
}

bool StreamCipher::verify(const std::uint8_t* tag) {
  const Tag computed = finish();
  return crypto_verify_16(computed.data(), tag) == 0;
}

}  // namespace quarn::file_store
