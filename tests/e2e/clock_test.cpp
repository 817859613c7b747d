// The server's clock stepped back while it runs (Debian's libfaketime, preloaded into the server
// and reading its offset from a file the test rewrites): later commits still sort after earlier
// ones, so the change feed misses none of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kOwner = "c10c000000000000000000000000000000000000000000000000000000000001";
const std::string kFreshOwner = "c10c000000000000000000000000000000000000000000000000000000000002";

// libfaketime.so.1 of the machine's architecture, as the faketime package installs it; empty
// when it is not installed.
std::string libfaketime() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ignored)) {
    const fs::path library = entry.path() / "faketime" / "libfaketime.so.1";
    if (fs::exists(library, ignored)) return library.string();
  }
  return "";
}

std::int64_t real_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json get(const Server& server, const std::string& owner, const std::string& id) {
  const HttpResponse response = call(server, owner, "get_item", id);
  EXPECT_EQ(response.status, 200) << response.body;
  const json items = json::parse(response.body, nullptr, false);
  return items.is_array() && items.size() == 1 ? items[0] : json();
}

TEST(Clock, CommitsAfterTheClockSteppedBackAnHourSortAfterEarlierOnes) {
#if defined(QUARN_SANITIZED)
  // The sanitizers' runtime and libfaketime both take over clock_gettime, and a sanitized server
  // with libfaketime preloaded never starts listening. The rule is still checked there, in-process,
  // by the item store's tests of the change time.
  GTEST_SKIP() << "libfaketime cannot be preloaded into a sanitized server";
#endif
  const std::string library = libfaketime();
  ASSERT_FALSE(library.empty()) << "libfaketime is missing: scripts/install-deps installs it";
  TempDir dir;
  const fs::path offset = dir.path() / "faketime-offset";
  const auto step = [&](const std::string& shift) { std::ofstream(offset) << shift << "\n"; };
  step("+0");
  const Server server = Server::start({"--non-tls"}, {{"LD_PRELOAD", library},
                                                      {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                                                      {"FAKETIME_NO_CACHE", "1"},
                                                      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});

  const std::string before = create_item(server, kOwner, {{"type", "Note"}});
  const std::int64_t first = get(server, kOwner, before)["dateServerModified"];
  step("-1h");
  // The step took: an owner with nothing stored gets the clock's time, an hour back.
  const std::string fresh = create_item(server, kFreshOwner, {{"type", "Note"}});
  EXPECT_NEAR(get(server, kFreshOwner, fresh)["dateServerModified"].get<double>(),
              static_cast<double>(real_now_ms() - 3600 * 1000), 60 * 1000.0);

  const std::string after = create_item(server, kOwner, {{"type", "Note"}});
  const std::string later = create_item(server, kOwner, {{"type", "Note"}});
  const json second = get(server, kOwner, after);
  EXPECT_EQ(second["dateServerModified"], first + 1);
  EXPECT_EQ(second["dateCreated"], first + 1);
  EXPECT_EQ(second["dateModified"], first + 1);
  EXPECT_EQ(get(server, kOwner, later)["dateServerModified"], first + 2);

  const HttpResponse changes = call(server, kOwner, "changes", {{"types", {"Note"}}});
  ASSERT_EQ(changes.status, 200) << changes.body;
  const json page = json::parse(changes.body);
  std::vector<std::string> order;
  for (const auto& item : page["changes"]) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{before, after, later}));
}

}  // namespace
}  // namespace quarn::test
