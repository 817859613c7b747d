// SipHash with a chosen number of compression and finalization rounds, fed incrementally.
//
// Migration checksums are SipHash-1-3 with zero keys; the round counts are parameters so that
// the same core can be checked against the published SipHash-2-4 vectors.
//
// Thread-safety: a SipHasher is a plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::migrations {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);

  // SipHash-1-3, the variant the checksums use.
  static SipHasher sip13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) { return {k0, k1, 1, 3}; }

  // Appends bytes; feeding a message in pieces gives the hash of their concatenation.
  void write(const void* data, std::size_t size);
  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write_byte(std::uint8_t byte) { write(&byte, 1); }

  // The hash of everything written so far; the hasher itself is left unchanged.
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  int compression_rounds_;
  int finalization_rounds_;
  std::uint64_t tail_ = 0;  // the pending bytes of an incomplete block, little-endian
  std::size_t tail_size_ = 0;
  std::uint64_t length_ = 0;  // total bytes written; its low byte ends the last block
};

}  // namespace quarn::migrations
