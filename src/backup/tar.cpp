/*
 * Builds the ustar header of a regular file, and reads an archive that arrives in pieces cut
 * anywhere. feed() goes through header, content and padding for each member: header bytes gather
 * until a block is full and on_header() has checked it, while content goes straight to the
 * visitor. Two zero blocks end the archive. finish() has to follow the last piece, since feed()
 * cannot tell a pause from an archive cut short.
 */
#include "backup/tar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "error.hpp"

namespace quarn::backup::tar {

namespace {

// Offsets and lengths of the ustar header fields used here.
constexpr std::size_t kName = 0, kNameLength = 100;
constexpr std::size_t kMode = 100, kUid = 108, kGid = 116;
constexpr std::size_t kSize = 124, kSizeLength = 12;
constexpr std::size_t kMtime = 136;
constexpr std::size_t kChecksum = 148, kChecksumLength = 8;
constexpr std::size_t kType = 156;
constexpr std::size_t kMagic = 257;
constexpr std::size_t kPrefix = 345, kPrefixLength = 155;
// The length is given because the text contains a NUL, where a string_view would otherwise stop.
// The literal is split so that the escape does not take in the two zeros after it.
constexpr std::string_view kUstar(
    "ustar\0"
    "00",
    8);

[[noreturn]] void refuse(std::string_view why) {
  throw Error(ErrorCode::backup_invalid, fmt::format("Invalid backup archive: {}", why));
}

// `digits` octal digits and a terminating NUL.
void put_octal(char* field, std::size_t digits, std::uint64_t value) {
  // Filled from the last digit backwards: 0600 in 7 digits becomes "0000600". Higher bits that do
  // not fit are dropped, so callers pass values within range.
  for (std::size_t i = digits; i-- > 0; value >>= 3)
    field[i] = static_cast<char>('0' + (value & 7));
  field[digits] = '\0';
}

unsigned checksum(const std::array<char, kBlock>& block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum's own field counts as eight spaces, so the sum is the same before and after it
    // is stored.
    const bool in_field = i >= kChecksum && i < kChecksum + kChecksumLength;
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

std::uint64_t read_number(const char* field, std::size_t length) {
  if (static_cast<unsigned char>(field[0]) == 0x80) {  // base-256, big-endian
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < length; ++i) {
      // The next shift would push the top byte out, so it must still be zero.
      if (value >> 56) refuse("a member too large");
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < length && field[i] == ' ') ++i;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Below 2^60, the value times eight plus a digit still fits in 64 bits.
    if (value >> 60) refuse("a member too large");
    value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  if (i < length && field[i] != '\0' && field[i] != ' ') refuse("a header number is not octal");
  return value;
}

// A text that fills its field has no terminating NUL, hence the bounded search.
std::string_view field_text(const char* field, std::size_t length) {
  return std::string_view(field, strnlen(field, length));
}

}  // namespace

std::array<char, kBlock> header(std::string_view name, std::uint64_t size, std::int64_t mtime) {
  std::array<char, kBlock> block{};
  std::memcpy(block.data() + kName, name.data(), std::min(name.size(), kNameLength));
  put_octal(block.data() + kMode, 7, 0600);
  put_octal(block.data() + kUid, 7, 0);
  put_octal(block.data() + kGid, 7, 0);
  // Eleven octal digits hold 33 bits: 8 GiB less one byte is the largest size written so, and 8
  // GiB itself goes in base-256.
  if (size < (std::uint64_t{1} << 33)) {
    put_octal(block.data() + kSize, 11, size);
  } else {
    block[kSize] = static_cast<char>(0x80);
    for (std::size_t i = kSizeLength; i-- > 1; size >>= 8) {
      block[kSize + i] = static_cast<char>(size & 0xff);
    }
  }
  put_octal(block.data() + kMtime, 11,
            static_cast<std::uint64_t>(std::max<std::int64_t>(mtime, 0)));
  block[kType] = '0';
  std::memcpy(block.data() + kMagic, kUstar.data(), kUstar.size());
  // Computed once the other fields are in place, as it covers them. The sum stays below 512 * 255
  // = 130560, which fits six octal digits.
  put_octal(block.data() + kChecksum, 6, checksum(block));
  block[kChecksum + 7] = ' ';
  return block;
}

void TarReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::Ended:
        // What follows the end is zero blocks by convention (writers round up to a record).
        if (bytes.find_first_not_of('\0') != std::string_view::npos) refuse("bytes after its end");
        return;
      case State::Header: {
        const std::size_t take = std::min(bytes.size(), kBlock - block_fill_);
        std::memcpy(block_.data() + block_fill_, bytes.data(), take);
        block_fill_ += take;
        bytes.remove_prefix(take);
        if (block_fill_ == kBlock) {
          block_fill_ = 0;
          on_header();
        }
        break;
      }
      case State::Content: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
        if (take > 0) visitor_.content(bytes.substr(0, take));
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) {
          visitor_.member_end();
          left_ = padding_left_;
          state_ = State::Padding;
        }
        break;
      }
      case State::Padding: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left_));
        bytes.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = State::Header;
        break;
      }
    }
    if (state_ == State::Padding && left_ == 0) state_ = State::Header;
  }
}

void TarReader::on_header() {
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == '\0'; })) {
    // One zero block only sets the flag; the second ends the archive.
    if (seen_zero_block_) state_ = State::Ended;
    seen_zero_block_ = true;
    return;
  }
  if (seen_zero_block_) refuse("a member after a zero block");
  const unsigned stated =
      static_cast<unsigned>(read_number(block_.data() + kChecksum, kChecksumLength));
  if (stated != checksum(block_)) refuse("a header checksum does not match");
  if (std::memcmp(block_.data() + kMagic, "ustar", 5) != 0) refuse("a header is not ustar");
  if (block_[kType] != '0' && block_[kType] != '\0') refuse("a member is not a regular file");
  std::string name(field_text(block_.data() + kPrefix, kPrefixLength));
  if (!name.empty()) name += '/';
  name += field_text(block_.data() + kName, kNameLength);
  const std::uint64_t size = read_number(block_.data() + kSize, kSizeLength);
  visitor_.member(name, size);
  left_ = size;
  padding_left_ = padding(size);
  state_ = State::Content;
  // An empty member has no content to bring feed() to its end, so the end is reported here instead
  // of waiting for further bytes.
  if (left_ == 0) {
    visitor_.member_end();
    left_ = padding_left_;
    state_ = State::Padding;
  }
}

void TarReader::finish() const {
  if (state_ != State::Ended) refuse("it ends early");
}

}  // namespace quarn::backup::tar
