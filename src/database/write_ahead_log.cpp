/*
 * Reads a write-ahead log front to back, without changing it, and counts the commits that an
 * unbroken chain of checksums reaches and those stranded behind the first frame that fails. The
 * header is checked first, since it sets the word order, page size, salt and first seed for every
 * frame. Each frame then seeds the check of the next with the checksum it stores.
 */
#include "database/write_ahead_log.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

namespace quarn::database {

namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kFrameHeaderBytes = 24;
constexpr std::uint32_t kMagic = 0x377f0682;  // the low bit: checksums of big-endian words
constexpr std::uint32_t kVersion = 3007000;

using Checksum = std::array<std::uint32_t, 2>;

std::uint32_t big_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t little_endian(const unsigned char* bytes) {
  return (std::uint32_t{bytes[3]} << 24) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[1]} << 8) | std::uint32_t{bytes[0]};
}

// The engine's checksum: pairs of 32-bit words, in the byte order the header names, summed on
// from `seed`.
Checksum checksum(bool big_endian_words, const unsigned char* bytes, std::size_t size,
                  Checksum seed) {
  auto [s1, s2] = seed;
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    const unsigned char* pair = bytes + at;
    // Unsigned wraparound is part of the sum. The second sum takes in the first one just updated,
    // so these two lines cannot be swapped.
    s1 += (big_endian_words ? big_endian(pair) : little_endian(pair)) + s2;
    s2 += (big_endian_words ? big_endian(pair + 4) : little_endian(pair + 4)) + s1;
  }
  return {s1, s2};
}

Checksum stored_checksum(const unsigned char* at) {
  return {big_endian(at), big_endian(at + 4)};
}

bool valid_page_size(std::uint32_t size) {
  // The upper bound also limits the frame buffer, to 65,560 bytes; 4096 passes, 5000 is no power
  // of two.
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

WriteAheadLogScan scan_write_ahead_log(const std::filesystem::path& path) {
  WriteAheadLogScan scan;
  std::ifstream log(path, std::ios::binary);
  std::array<unsigned char, kHeaderBytes> header{};
  if (!log.read(reinterpret_cast<char*>(header.data()), header.size())) return scan;
  const std::uint32_t magic = big_endian(header.data());
  const std::uint32_t page_size = big_endian(header.data() + 8);
  if ((magic & ~1u) != kMagic || big_endian(header.data() + 4) != kVersion ||
      !valid_page_size(page_size)) {
    return scan;
  }
  const bool big_endian_words = (magic & 1u) != 0;
  Checksum chained = checksum(big_endian_words, header.data(), 24, {0, 0});
  if (chained != stored_checksum(header.data() + 24)) return scan;

  const unsigned char* salt = header.data() + 16;
  std::vector<unsigned char> frame(kFrameHeaderBytes + page_size);
  Checksum previous_stored = chained;
  bool chain_holds = true;
  // A frame cut short at the end of the file fails the read and ends the scan without counting as
  // broken.
  for (std::uint64_t number = 1;
       log.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
       ++number) {
    const unsigned char* head = frame.data();
    const bool commit = big_endian(head + 4) != 0;
    // Frames left from an earlier round carry another salt: they break the chain, but their
    // commits are not counted.
    const bool of_this_round = std::memcmp(head + 8, salt, 8) == 0 && big_endian(head) != 0;
    const Checksum stored = stored_checksum(head + 16);
    // The frame's own check: from the checksum its predecessor stores, whether or not that one
    // held. Along an unbroken chain the two seeds are the same.
    Checksum own = checksum(big_endian_words, head, 8, previous_stored);
    own = checksum(big_endian_words, head + kFrameHeaderBytes, page_size, own);
    const bool checks = of_this_round && own == stored;
    if (chain_holds && checks) {
      if (commit) ++scan.commits;
    } else {
      // If frame 2 commits, 3 has a damaged page and 4 commits intact, this gives commits 1,
      // broken_frame 3 and commits_past_break 1.
      if (chain_holds) scan.broken_frame = number;
      chain_holds = false;
      if (checks && commit) ++scan.commits_past_break;
    }
    previous_stored = stored;
  }
  return scan;
}

}  // namespace quarn::database
