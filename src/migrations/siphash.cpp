/*
 * Computes SipHash over bytes that arrive in pieces. write gathers them into eight-byte blocks and
 * passes each full one to compress, which mixes it into the four state words; finish adds the
 * closing block and the final rounds.
 */
#include "migrations/siphash.hpp"

#include <bit>

namespace quarn::migrations {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds,
                     int finalization_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      compression_rounds_(compression_rounds),
      finalization_rounds_(finalization_rounds) {}

// The block enters v3 before the rounds and v0 after them; changing this order changes every
// recorded checksum.
void SipHasher::compress(std::uint64_t block) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= block;
  for (int i = 0; i < compression_rounds_; ++i) s.round();
  s.v0 ^= block;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  length_ += size;
  for (std::size_t i = 0; i < size; ++i) {
    // Blocks are read little-endian whatever the host order, so the checksum is portable.
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_size_);
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
}

std::uint64_t SipHasher::finish() const {
  SipHasher last = *this;
  // At most seven bytes are pending, so the top byte is free for the length modulo 256: after 9
  // bytes, one is pending and the top byte is 9. Working on a copy allows further writes.
  last.compress(tail_ | (length_ << 56));
  State s{last.v0_, last.v1_, last.v2_ ^ 0xff, last.v3_};
  for (int i = 0; i < finalization_rounds_; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace quarn::migrations
