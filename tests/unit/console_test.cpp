// The console's files as the build compiled them in: every file of console/, byte for byte,
// under the type a browser takes it by.
#include "console/console.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quarn::console {
namespace {

namespace fs = std::filesystem;

// The comparison runs both ways. The loop finds each file of the folder among the compiled assets
// with the same bytes, and the sets at the end catch a compiled name whose file is gone.
TEST(Console, EveryFileOfTheFolderIsCompiledInAsItIs) {
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(fs::path(QUARN_SOURCE_DIR) / "console")) {
    const std::string name = entry.path().filename().string();
    listed.insert(name);
    // Binary mode keeps line endings from being translated, which would spoil the comparison on
    // some platforms.
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    auto found = asset(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->body, bytes.str()) << name;
  }
  const std::vector<std::string_view> compiled = names();
  // Both sides are sets, so the order of names() does not matter.
  EXPECT_EQ(std::set<std::string>(compiled.begin(), compiled.end()), listed);
}

// The empty name stands for the index page. Names are matched exactly, so another case, a trailing
// slash or a path leading upwards finds nothing.
TEST(Console, NamesTakeTheirTypes) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"console.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
  };
  for (const auto& [name, type] : cases) {
    auto found = asset(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->content_type, type) << name;
  }
  EXPECT_EQ(asset("")->body, asset("index.html")->body);
  for (std::string_view name : {"no-such.js", "../index.html", "INDEX.HTML", "index.html/"}) {
    EXPECT_FALSE(asset(name)) << name;
  }
}

}  // namespace
}  // namespace quarn::console
