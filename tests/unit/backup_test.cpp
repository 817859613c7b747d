// The backup's parts that no request shows: the archive form read back in pieces of any size
// (large sizes included), and restores that a stop interrupted at each point of their
// installation, carried through at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backup/restore.hpp"
#include "backup/tar.hpp"
#include "error.hpp"
#include "scratch_directory.hpp"

namespace quarn::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Builds the archive by hand so the reader meets the exact layout: a header, the content, zeros up
// to the next block boundary, then the zeros that mark the end. The 1700000000 passed to each
// header never comes back through the reader's callbacks.
std::string archive_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, content] : members) {
    const auto header = tar::header(name, content.size(), 1700000000);
    out.append(header.data(), header.size());
    out += content;
    out.append(tar::padding(content.size()), '\0');
  }
  out.append(tar::kEndLength, '\0');
  return out;
}

struct Read {
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<std::uint64_t> sizes;
};

// The callbacks write into the local result by reference, and content goes to the last member
// added, so the reader must announce a member before it hands over any of its bytes. Content may
// arrive in several calls, hence the append.
Read read_in_pieces(std::string_view archive, std::size_t piece) {
  Read read;
  tar::TarReader reader({
      .member =
          [&](std::string_view name, std::uint64_t size) {
            read.members.emplace_back(std::string(name), "");
            read.sizes.push_back(size);
          },
      .content = [&](std::string_view bytes) { read.members.back().second += bytes; },
      .member_end = [] {},
  });
  // substr() cuts the last piece short, so the piece need not divide the archive's length.
  for (std::size_t at = 0; at < archive.size(); at += piece) reader.feed(archive.substr(at, piece));
  reader.finish();
  return read;
}

TEST(Tar, MembersComeBackWhateverThePiecesTheArchiveArrivesIn) {
  // The sizes sit around the 512-byte block: 511 needs one zero of padding, 512 none and 513 needs
  // 511. The empty member has a header and no content at all.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"database.db3", std::string(100000, 'd')}, {"files/00ff", ""},
      {"files/01", std::string(511, 'a')},        {"files/02", std::string(512, 'b')},
      {"files/03", std::string(513, 'c')},        {"manifest.json", "{}"}};
  const std::string archive = archive_of(members);
  // Pieces of 1 and 7 split headers, contents and padding at uneven places, a block keeps to the
  // boundaries, and the whole archive makes a single feed carry every member.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, tar::kBlock, archive.size()}) {
    EXPECT_EQ(read_in_pieces(archive, piece).members, members) << piece;
  }
}

TEST(Tar, SizesPastElevenOctalDigitsAreWrittenAndReadInBase256) {
  // Eleven octal digits hold 33 bits, so the first size is the largest that fits them, the second
  // is the smallest that does not, and the third lies far beyond.
  for (std::uint64_t size :
       {(std::uint64_t{1} << 33) - 1, std::uint64_t{1} << 33, std::uint64_t{5} << 40}) {
    const auto header = tar::header("database.db3", size, 0);
    std::uint64_t read = 0;
    tar::TarReader reader({.member = [&](std::string_view, std::uint64_t s) { read = s; },
                           .content = [](std::string_view) {},
                           .member_end = [] {}});
    reader.feed(std::string_view(header.data(), header.size()));
    EXPECT_EQ(read, size);
    // Only the header was fed, which spares the test terabytes of content; finish() must then
    // refuse an archive that stops inside a member.
    EXPECT_THROW(reader.finish(), Error);
  }
}

TEST(Tar, BytesAfterTheEndAreRefused) {
  const std::string archive = archive_of({{"database.db3", "x"}});
  // More zeros after the end marker are accepted; only other bytes are refused, as below.
  EXPECT_NO_THROW(read_in_pieces(archive + std::string(1024, '\0'), 100));
  try {
    read_in_pieces(archive + "more", 100);
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_THAT(error.msg, HasSubstr("bytes after its end"));
  }
}

// An installation interrupted at each of its points: recover_restores() finishes every one with
// the new database and files in place and nothing of the old ones left beside them; a restore
// that had not reached "installing" is dropped with the owner as it was.
TEST(Restore, AnInstallationInterruptedAnywhereIsCarriedThroughAtStartUp) {
  const std::string owner = "abcd";
  // The order matters: the comparisons below repeat every move up to the chosen stop, so
  // NewFilesIn makes the first two renames and leaves the log and database alone.
  enum class Stop { BeforeAnyMove, OldFilesAside, NewFilesIn, OldLogAside, NewDatabaseIn };
  for (Stop stop : {Stop::BeforeAnyMove, Stop::OldFilesAside, Stop::NewFilesIn, Stop::OldLogAside,
                    Stop::NewDatabaseIn}) {
    const fs::path root = test::scratch_directory("restore");
    const RestoreRoots roots{root / "db", root / "files", root / "restore"};
    const fs::path staging = roots.restores / owner;
    const fs::path database = roots.databases / (owner + ".db3");
    const fs::path log = roots.databases / (owner + ".db3-wal");
    const fs::path owner_files = roots.files / owner;
    fs::create_directories(staging / "new" / "files" / "final");
    fs::create_directories(staging / "replaced");
    fs::create_directories(owner_files / "final");
    fs::create_directories(roots.databases);
    // The empty marker file is what makes recovery go forward; the last case below has none and is
    // dropped instead.
    std::ofstream(staging / "installing");
    std::ofstream(staging / "new" / "database.db3") << "new database";
    std::ofstream(staging / "new" / "files" / "final" / "aa") << "new file";
    std::ofstream(database) << "old database";
    std::ofstream(log) << "old log";
    std::ofstream(owner_files / "final" / "bb") << "old file";

    // The old directory must leave first, since a rename onto a directory that is not empty fails.
    if (stop >= Stop::OldFilesAside) fs::rename(owner_files, staging / "replaced" / "files");
    if (stop >= Stop::NewFilesIn) fs::rename(staging / "new" / "files", owner_files);
    // The log goes before the database is swapped, so no stop leaves the old log beside the new
    // database.
    if (stop >= Stop::OldLogAside) fs::rename(log, staging / "replaced" / log.filename());
    if (stop >= Stop::NewDatabaseIn) {
      fs::rename(database, staging / "replaced" / database.filename());
      fs::rename(staging / "new" / "database.db3", database);
    }

    recover_restores(roots);
    std::ifstream in(database);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // A scoped enum has no stream output of its own, so the cast prints which stop failed.
    EXPECT_EQ(content, "new database") << static_cast<int>(stop);
    EXPECT_FALSE(fs::exists(log)) << static_cast<int>(stop);
    EXPECT_TRUE(fs::exists(owner_files / "final" / "aa")) << static_cast<int>(stop);
    EXPECT_FALSE(fs::exists(owner_files / "final" / "bb")) << static_cast<int>(stop);
    EXPECT_FALSE(fs::exists(staging)) << static_cast<int>(stop);
    fs::remove_all(root);
  }

  const fs::path root = test::scratch_directory("restore");
  const RestoreRoots roots{root / "db", root / "files", root / "restore"};
  // Here the staging directory holds a database but no marker, so recovery must remove it and
  // leave the owner's database untouched.
  fs::create_directories(roots.restores / owner / "new");
  fs::create_directories(roots.databases);
  std::ofstream(roots.restores / owner / "new" / "database.db3") << "half received";
  std::ofstream(roots.databases / (owner + ".db3")) << "old database";
  recover_restores(roots);
  EXPECT_FALSE(fs::exists(roots.restores / owner));
  std::ifstream in(roots.databases / (owner + ".db3"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old database");
  fs::remove_all(root);
}

}  // namespace
}  // namespace quarn::backup
