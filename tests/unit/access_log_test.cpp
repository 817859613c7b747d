/*
 * Checks that one request's entry becomes the expected plain or JSON log line, and that the writer
 * puts such lines in a file it can reopen by name. Entries start from one filled sample that a
 * test then changes, so the expected texts differ only where the change shows. The line tests
 * compare whole strings, while the writer test reads its files back and looks for the status codes
 * that tell its records apart. Its order matters: write, flush, rename, reopen, write again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "access_log/line.hpp"
#include "access_log/writer.hpp"
#include "json.hpp"
#include "scratch_directory.hpp"

namespace quarn::access_log {
namespace {

using namespace std::chrono_literals;

// 2024-05-06T07:08:09.123Z
const std::chrono::system_clock::time_point kTime =
    std::chrono::sys_days(std::chrono::year(2024) / 5 / 6) + 7h + 8min + 9s + 123ms;

// An empty `json` means the JSON text is not compared; the line must still parse as one object of
// nine fields.
struct LineCase {
  const char* what;
  Entry entry;
  std::string plain;
  std::string json;
};

// Applies the callable to a fresh sample, so a case names only what differs from it. The sample's
// 415123 ns are 0.415123 ms, written as 0.415.
Entry entry_with(auto&& change) {
  Entry entry{.time = kTime,
              .peer = "127.0.0.1:51234",
              .method = "POST",
              .route = "get_item",
              .owner = owner_tag("ab12"),
              .status = 200,
              .bytes_in = 187,
              .bytes_out = 412,
              .duration = 415123ns};
  change(entry);
  return entry;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccessLogLine, EntriesBecomeTheirLines) {
  // The length is given because the tag is read as 8 plain characters, and the copy is made before
  // the temporary tag goes away.
  const std::string tag(owner_tag("ab12").data(), 8);
  const std::vector<LineCase> cases = {
      {"every field", entry_with([](Entry&) {}),
       "2024-05-06T07:08:09.123Z 127.0.0.1:51234 POST get_item " + tag + " 200 187 412 0.415\n",
       R"({"time":"2024-05-06T07:08:09.123Z","peer":"127.0.0.1:51234","method":"POST",)"
       R"("route":"get_item","owner":")" +
           tag + R"(","status":200,"bytes_in":187,"bytes_out":412,"duration_ms":0.415})" + "\n"},
      {"no owner, an IPv6 peer, a client that left, seconds of duration", entry_with([](Entry& e) {
         // An emptied tag means no owner: a dash in the plain line but null in JSON. An empty peer
         // or method is a dash in both, as the last case shows.
         e.owner = {};
         e.peer = "[::1]:9";
         e.method = "GET";
         e.route = "version";
         e.status = 499;
         e.bytes_in = e.bytes_out = 0;
         // Durations are written in milliseconds with three decimals, so 12 s + 3 ms becomes
         // 12003.000.
         e.duration = 12s + 3ms;
       }),
       "2024-05-06T07:08:09.123Z [::1]:9 GET version - 499 0 0 12003.000\n",
       R"({"time":"2024-05-06T07:08:09.123Z","peer":"[::1]:9","method":"GET","route":"version",)"
       R"("owner":null,"status":499,"bytes_in":0,"bytes_out":0,"duration_ms":12003.000})"
       "\n"},
      {"a method is written as far as it is a token, at most 16 characters",
       entry_with([](Entry& e) { e.method = "GE\"T \n{x}"; }),
       "2024-05-06T07:08:09.123Z 127.0.0.1:51234 GE get_item " + tag + " 200 187 412 0.415\n", ""},
      {"a long method", entry_with([](Entry& e) { e.method = "ABCDEFGHIJKLMNOPQRST"; }),
       "2024-05-06T07:08:09.123Z 127.0.0.1:51234 ABCDEFGHIJKLMNOP get_item " + tag +
           " 200 187 412 0.415\n",
       ""},
      {"no method, no peer (a head that did not parse)", entry_with([](Entry& e) {
         e.method = "";
         e.peer = "";
         e.owner = {};
         e.route = "not_found";
         e.status = 400;
       }),
       "2024-05-06T07:08:09.123Z - - not_found - 400 187 412 0.415\n",
       R"({"time":"2024-05-06T07:08:09.123Z","peer":"-","method":"-","route":"not_found",)"
       R"("owner":null,"status":400,"bytes_in":187,"bytes_out":412,"duration_ms":0.415})"
       "\n"},
  };
  for (const LineCase& c : cases) {
    std::string plain;
    append_line(plain, c.entry, Format::Plain);
    EXPECT_EQ(plain, c.plain) << c.what;
    std::string json;
    append_line(json, c.entry, Format::Json);
    if (!c.json.empty()) {
      EXPECT_EQ(json, c.json) << c.what;
    }
    // Whatever the method, a line is one JSON object of the nine fields.
    ASSERT_TRUE(json.ends_with("\n")) << c.what;
    // With the closing newline gone, a newline still found is one inside the line, which would
    // split the record in two.
    json.pop_back();
    EXPECT_EQ(json.find('\n'), std::string::npos) << c.what;
    const Decoded<Json> parsed = json::parse_strict(json);
    ASSERT_TRUE(parsed) << c.what << ": " << json;
    EXPECT_EQ(parsed->size(), 9u) << c.what;
  }
}

// The first 8 hexadecimal digits of the SHA-256 of the owner's one name, never the name.
TEST(AccessLogLine, OwnerTagIsADigestPrefix) {
  const OwnerTag tag = owner_tag("abc");
  EXPECT_EQ(std::string(tag.data(), tag.size()), "ba7816bf");
}

TEST(AccessLogWriter, WritesLinesAndReopensTheFileByItsName) {
  const std::filesystem::path dir = test::scratch_directory("access-log");
  const std::filesystem::path path = dir / "access.log";
  {
    Writer writer(path.string(), Format::Plain);
    writer.record(entry_with([](Entry& e) { e.status = 201; }));
    writer.record(entry_with([](Entry& e) { e.status = 202; }));
    // Settles 201 and 202 in the file before it is renamed, so the rotated file must hold both.
    writer.flush();
    std::filesystem::rename(path, dir / "access.log.1");
    writer.record(entry_with([](Entry& e) { e.status = 203; }));  // may still reach the old file
    // The rename took the old file away from this path, so reopening has to create a new one, and
    // 204 must land there.
    writer.reopen();
    writer.record(entry_with([](Entry& e) { e.status = 204; }));
    writer.flush();
  }
  const std::string rotated = read_whole(dir / "access.log.1");
  const std::string current = read_whole(path);
  EXPECT_THAT(rotated, ::testing::StartsWith("2024-05-06T07:08:09.123Z 127.0.0.1:51234 POST"));
  EXPECT_THAT(rotated, ::testing::HasSubstr(" 201 187 412 "));
  EXPECT_THAT(rotated, ::testing::HasSubstr(" 202 187 412 "));
  // 203 was recorded between the rename and the reopen: either file may hold it, but it must not
  // be lost.
  EXPECT_THAT(rotated + current, ::testing::HasSubstr(" 203 187 412 "));
  EXPECT_THAT(current, ::testing::HasSubstr(" 204 187 412 "));
  std::filesystem::remove_all(dir);
}

// The parent directory does not exist, so opening fails, and it is the constructor that must
// throw, before anything is recorded.
TEST(AccessLogWriter, RefusesAFileItCannotOpen) {
  EXPECT_THROW(Writer("/nonexistent-directory/access.log", Format::Json), std::system_error);
}

}  // namespace
}  // namespace quarn::access_log
