// The archive form of a backup: POSIX ustar, the form every tar reads.
//
// Members are regular files only. A member is a 512-byte header, its content, and zero bytes up
// to the next multiple of 512; the archive ends with two zero blocks. A size that does not fit
// the header's eleven octal digits (8 GiB and more) is written in the base-256 form tar readers
// take for large files.
//
// TarReader takes an archive as it arrives, in pieces of any size, and hands on each member's
// name, size and content; it refuses (Error 400 "Invalid backup archive: <why>") anything that
// is not such an archive: a header whose checksum is wrong, a member that is not a regular
// file, bytes after the end, an archive that stops early (finish()).
//
// Thread-safety: plain functions and a reader owned by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quarn::backup::tar {

inline constexpr std::size_t kBlock = 512;

// The header of a member of `size` bytes; `name` at most 100 bytes. `mtime` in seconds.
std::array<char, kBlock> header(std::string_view name, std::uint64_t size, std::int64_t mtime);
// The zero bytes after a member's content.
inline std::size_t padding(std::uint64_t size) {
  return static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
}
// A member's whole length in the archive: header, content, padding.
inline std::uint64_t span(std::uint64_t size) {
  return kBlock + size + padding(size);
}
inline constexpr std::size_t kEndLength = 2 * kBlock;

class TarReader {
 public:
  struct Visitor {
    std::function<void(std::string_view name, std::uint64_t size)> member;
    std::function<void(std::string_view content)> content;  // pieces, in order
    std::function<void()> member_end;
  };

  explicit TarReader(Visitor visitor) : visitor_(std::move(visitor)) {}

  // The next bytes of the archive.
  void feed(std::string_view bytes);
  // The archive has no more bytes: refuses one that did not reach its end.
  void finish() const;
  bool ended() const { return state_ == State::Ended; }

 private:
  enum class State { Header, Content, Padding, Ended };
  void on_header();

  Visitor visitor_;
  State state_ = State::Header;
  std::array<char, kBlock> block_{};
  std::size_t block_fill_ = 0;
  std::uint64_t left_ = 0;          // of the content or the padding
  std::uint64_t padding_left_ = 0;  // after the content
  bool seen_zero_block_ = false;
};

}  // namespace quarn::backup::tar
