/*
 * Checks a piecewise stream cipher against libsodium's one-shot XChaCha20-Poly1305. One test seals
 * random texts in many splittings, compares ciphertext and tag with the one-shot result, then
 * opens that result in place and verifies it. The other authenticates without decrypting and
 * expects an altered byte or key to fail. A StreamCipher object serves one message: it is built,
 * fed in order, and ended by finish or verify.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "file_api/stream_cipher.hpp"
#include "hex.hpp"

namespace quarn::file_api {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size) {
  Bytes bytes(size);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

// Calls `piece(offset, size)` over [0, total), the piece sizes taken in turn from `pattern`.
void split(std::size_t total, const std::vector<std::size_t>& pattern,
           const std::function<void(std::size_t, std::size_t)>& piece) {
  std::size_t offset = 0;
  for (std::size_t turn = 0; offset < total; ++turn) {
    // The cut to what is left lets SIZE_MAX mean one single piece; a total of 100 with pattern
    // {64} gives pieces of 64 and 36.
    const std::size_t size = std::min(pattern[turn % pattern.size()], total - offset);
    piece(offset, size);
    offset += size;
  }
}

TEST(StreamCipherTest, PiecewiseMatchesTheOneShotConstructionInBothDirections) {
  const Bytes key = random_bytes(StreamCipher::kKeyBytes);
  const Bytes nonce = random_bytes(StreamCipher::kNonceBytes);
  // The sizes straddle the 16-byte Poly1305 block and the 64-byte ChaCha20 block, where carrying a
  // partial block from call to call matters.
  const std::vector<std::size_t> sizes = {
      0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097, 65537, 3 * 1024 * 1024 + 7};
  const std::vector<std::vector<std::size_t>> splittings = {
      {SIZE_MAX}, {1}, {7}, {64}, {100}, {16384}, {1, 63, 64, 65, 3, 200, 4096}};
  for (const std::size_t size : sizes) {
    const Bytes plain = random_bytes(size);
    Bytes sealed(size + StreamCipher::kTagBytes);
    unsigned long long sealed_size = 0;
    ASSERT_EQ(
        crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealed_size, plain.data(), size,
                                                   nullptr, 0, nullptr, nonce.data(), key.data()),
        0);
    for (const auto& pattern : splittings) {
      // This looks at the first piece alone, so the mixed pattern that starts with 1 is skipped at
      // the largest size too.
      if (pattern[0] == 1 && size > 65537) continue;  // byte by byte only where it is quick
      SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(pattern[0]));

      StreamCipher sealer(key.data(), nonce.data());
      Bytes out(size);
      split(size, pattern, [&](std::size_t at, std::size_t n) {
        sealer.encrypt(plain.data() + at, out.data() + at, n);
      });
      const StreamCipher::Tag tag = sealer.finish();
      out.insert(out.end(), tag.begin(), tag.end());
      ASSERT_EQ(out, sealed);

      // Opening in place, as a download does.
      StreamCipher opener(key.data(), nonce.data());
      Bytes opened(sealed.begin(), sealed.end() - StreamCipher::kTagBytes);
      split(size, pattern, [&](std::size_t at, std::size_t n) {
        opener.decrypt(opened.data() + at, opened.data() + at, n);
      });
      // The tag follows the ciphertext, at offset size. It can be checked only now, after the
      // plaintext has been written.
      EXPECT_TRUE(opener.verify(sealed.data() + size));
      ASSERT_EQ(opened, plain);
    }
  }
}

TEST(StreamCipherTest, OneAlteredByteFailsVerification) {
  const Bytes key = random_bytes(StreamCipher::kKeyBytes);
  const Bytes nonce = random_bytes(StreamCipher::kNonceBytes);
  const Bytes plain = random_bytes(1000);
  Bytes sealed(plain.size() + StreamCipher::kTagBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), nullptr, plain.data(), plain.size(),
                                             nullptr, 0, nullptr, nonce.data(), key.data());
  // The cipher keeps the length, so plain.size() is both the ciphertext's length and the tag's
  // offset.
  auto verifies = [&](const Bytes& candidate, const Bytes& with_key) {
    StreamCipher checker(with_key.data(), nonce.data());
    checker.authenticate(candidate.data(), plain.size());
    return checker.verify(candidate.data() + plain.size());
  };
  EXPECT_TRUE(verifies(sealed, key));
  // Offsets 0 and 999 are the ends of the ciphertext, 1000 and 1015 the ends of the tag.
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{999}, std::size_t{1000}, sealed.size() - 1}) {
    Bytes altered = sealed;
    altered[at] ^= 0x01;
    EXPECT_FALSE(verifies(altered, key)) << "byte " << at;
  }
  Bytes other_key = key;
  other_key[31] ^= 0x80;
  EXPECT_FALSE(verifies(sealed, other_key));
}

}  // namespace
}  // namespace quarn::file_api
