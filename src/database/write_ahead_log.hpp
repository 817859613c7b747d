// The write-ahead log of an owner database, read as the engine reads it when it takes the log up
// after a crash, to tell what that reading would silently drop.
//
// The log is a header (its salt, a checksum) and frames, one page each; every frame carries the
// salt and a checksum that chains it to the frame before, and the last frame of a commit says so.
// Taking the log up, the engine keeps the commits up to the first frame that breaks the chain and
// treats everything past it as never written. That is right for a torn write: a power cut in the
// middle of a commit that was never acknowledged. It is silent loss when the break is damage of
// the medium under frames that were once whole, with acknowledged commits behind them.
//
// The two are told apart by what lies past the break. A frame there can still be checked on its
// own, against the checksum its predecessor stores. A commit frame of the log's salt that checks
// so was written whole; with the log synced at every commit (synchronous FULL), the commit after
// it was written only once that one was acknowledged, and so only once every frame before it,
// the broken one included, had reached the disk. So two such commits past the break are media
// damage; one may be the torn last write. Frames of another salt are an earlier round of the log,
// left past its end when the engine started writing it from the top again: not the log's.
//
// Checksums cover the pages as stored, encrypted: no key is needed.
//
// Thread-safety: a pure function over a file; the caller makes sure no connection of this process
// writes the log meanwhile (an owner's first opening, or a command beside a stopped server).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quarn::database {

struct WriteAheadLogScan {
  std::uint64_t commits = 0;  // the commits the engine takes up
  // The first frame (counted from 1) that does not chain to the one before, when one does not:
  // the end of the log as the engine reads it, often simply the start of an earlier round.
  std::optional<std::uint64_t> broken_frame;
  // The commit frames of the log's salt past the break that check on their own.
  std::uint64_t commits_past_break = 0;

  // Whether acknowledged commits are past the break: damage, not a torn write (above).
  bool damaged() const { return commits_past_break >= 2; }
};

// Reads the log at `path`. A missing, empty or unreadable log, or one whose header does not check
// (one the engine ignores whole), reads as no commits and no damage.
WriteAheadLogScan scan_write_ahead_log(const std::filesystem::path& path);

}  // namespace quarn::database
