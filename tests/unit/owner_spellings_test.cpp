// An owner's files under other spellings of its key, in a scratch data directory: moved to its
// one name with their log, index and files directory when they are the only ones, refused with
// nothing moved when two spellings hold files, and moved once when settles race, also from two
// processes' listings.
#include "database/owner_spellings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "error.hpp"
#include "log_capture.hpp"
#include "scratch_directory.hpp"

namespace quarn::database {
namespace {

namespace fs = std::filesystem;

// A data directory as a listing: "db/<name>" and "files/<name>" to the content of the file
// (a files directory holds one file, final/x).
using Layout = std::map<std::string, std::string>;

class OwnerSpellingsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::scratch_directory("spellings"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Empties the directories and lays `layout` out in them.
  void lay_out(const Layout& layout) const {
    for (const char* root : {"db", "files"}) {
      fs::remove_all(dir_ / root);
      fs::create_directories(dir_ / root);
    }
    for (const auto& [name, content] : layout) {
      fs::path path = dir_ / name;
      if (name.starts_with("files/")) {
        fs::create_directories(path / "final");
        path /= "final/x";
      }
      std::ofstream(path) << content;
    }
  }

  Layout layout() const {
    Layout found;
    for (const char* root : {"db", "files"}) {
      for (const auto& entry : fs::directory_iterator(dir_ / root)) {
        const fs::path file = entry.is_directory() ? entry.path() / "final/x" : entry.path();
        std::ifstream in(file);
        found[std::string(root) + "/" + entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return found;
  }

  OwnerSpellings spellings() const { return OwnerSpellings(dir_ / "db", dir_ / "files"); }

  fs::path dir_;
};

// Settles "abcd" and says the failure's status, 0 when it settled.
int settle(OwnerSpellings& spellings) {
  try {
    spellings.settle("abcd");
    return 0;
  } catch (const Error& error) {
    EXPECT_EQ(error.msg, "Owner has databases under two spellings");
    return error.status;
  }
}

TEST_F(OwnerSpellingsTest, FilesUnderOneOtherSpellingMoveToTheOwnersName) {
  struct Case {
    const char* what;
    Layout before;
    Layout after;
  };
  const Case cases[] = {
      {"a database with its log, its index and its files",
       {{"db/AbCd.db3", "d"},
        {"db/AbCd.db3-wal", "w"},
        {"db/AbCd.db3-shm", "s"},
        {"files/AbCd", "f"}},
       {{"db/abcd.db3", "d"},
        {"db/abcd.db3-wal", "w"},
        {"db/abcd.db3-shm", "s"},
        {"files/abcd", "f"}}},
      // What a stop after the first two moves leaves.
      {"the rest of a move cut short",
       {{"db/ABCD.db3", "d"},
        {"db/ABCD.db3-shm", "s"},
        {"db/abcd.db3-wal", "w"},
        {"files/abcd", "f"}},
       {{"db/abcd.db3", "d"},
        {"db/abcd.db3-wal", "w"},
        {"db/abcd.db3-shm", "s"},
        {"files/abcd", "f"}}},
      {"nothing of other owners",
       {{"db/ABCD.db3", "d"}, {"db/EF01.db3", "e"}, {"db/abcd0.db3", "0"}, {"files/ABCDE", "f"}},
       {{"db/abcd.db3", "d"}, {"db/EF01.db3", "e"}, {"db/abcd0.db3", "0"}, {"files/ABCDE", "f"}}},
      {"nothing when the owner has its own name only",
       {{"db/abcd.db3", "d"}, {"files/abcd", "f"}},
       {{"db/abcd.db3", "d"}, {"files/abcd", "f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lay_out(c.before);
    OwnerSpellings listed = spellings();
    EXPECT_EQ(settle(listed), 0);
    EXPECT_EQ(layout(), c.after);
    EXPECT_EQ(settle(listed), 0);  // and nothing more the next time
    EXPECT_EQ(layout(), c.after);
  }
}

TEST_F(OwnerSpellingsTest, FilesUnderTwoSpellingsAreRefusedWithNothingMoved) {
  const Layout cases[] = {
      {{"db/abcd.db3", "own"}, {"db/ABCD.db3", "other"}},
      {{"db/ABCD.db3", "one"}, {"db/AbCd.db3", "other"}},
      {{"db/abcd.db3", "own"}, {"files/ABCD", "other's files"}},
      {{"db/ABCD.db3", "other"}, {"db/ABCD.db3-wal", "its log"}, {"db/abcd.db3-wal", "a log"}},
  };
  for (const Layout& before : cases) {
    SCOPED_TRACE(before.begin()->first + ", " + std::next(before.begin())->first);
    lay_out(before);
    OwnerSpellings listed = spellings();
    test::LogCapture log("quarn::http_endpoints");
    EXPECT_EQ(settle(listed), 409);
    EXPECT_EQ(settle(listed), 409);
    EXPECT_EQ(layout(), before);
    // Told once, naming every file that stands.
    ASSERT_EQ(log.count_containing("Owner abcd has databases under two spellings: "), 1u)
        << log.text();
    for (const auto& [name, content] : before) {
      EXPECT_THAT(log.text(), ::testing::HasSubstr((dir_ / name).string()));
    }
  }
}

TEST_F(OwnerSpellingsTest, TheOwnerSettlesOnceOneSpellingIsLeft) {
  lay_out({{"db/abcd.db3", "own"}, {"db/ABCD.db3", "other"}, {"db/ABCD.db3-wal", "its log"}});
  OwnerSpellings listed = spellings();
  EXPECT_EQ(settle(listed), 409);
  fs::remove(dir_ / "db/ABCD.db3");
  fs::remove(dir_ / "db/ABCD.db3-wal");
  EXPECT_EQ(settle(listed), 0);
  EXPECT_EQ(layout(), (Layout{{"db/abcd.db3", "own"}}));
}

// Settles racing in one process, and a second process's listing made before either moved (quarn
// backup beside a server): every one succeeds, and the files move once.
TEST_F(OwnerSpellingsTest, ConcurrentSettlesMoveTheFilesOnce) {
  lay_out({{"db/ABCD.db3", "d"}, {"db/ABCD.db3-wal", "w"}, {"files/ABCD", "f"}});
  OwnerSpellings server = spellings();
  OwnerSpellings other_process = spellings();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      if (settle(i % 2 == 0 ? server : other_process) != 0) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(layout(),
            (Layout{{"db/abcd.db3", "d"}, {"db/abcd.db3-wal", "w"}, {"files/abcd", "f"}}));
}

}  // namespace
}  // namespace quarn::database
