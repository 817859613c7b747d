// Concurrent writes to one owner over HTTP, which the server runs in groups sharing one commit:
// each is answered as it would be alone, and what is stored afterwards is exactly what was
// answered as written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;

// 64 writers at once, among them refused ones (a value of the wrong type) and one with a wrong
// key: every other write is there, stamped apart from all others, and the refused ones left
// nothing; each got its own answer.
TEST(WriteGroup, ConcurrentWritersToOneOwnerEachGetTheirOwnAnswer) {
  const Server server = Server::start();
  const std::string owner = "9a0c";
  ASSERT_NE(create_item(server, owner,
                        {{"type", "ItemPropertySchema"},
                         {"itemType", "GroupWrite"},
                         {"propertyName", "groupSeq"},
                         {"valueType", "Integer"}}),
            "");

  constexpr int kWriters = 64;
  constexpr int kWrongKey = 33;
  const auto refused = [](int i) { return i % 16 == 5; };
  std::vector<HttpResponse> answers(kWriters);
  std::latch ready(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const json value = refused(i) ? json(fmt::format("x{}", i)) : json(i);
      const json payload = {
          {"type", "GroupWrite"}, {"id", fmt::format("group-{}", i)}, {"groupSeq", value}};
      const std::string key = i == kWrongKey ? std::string(63, '0') + "7" : kTestKey;
      ready.arrive_and_wait();
      answers[i] =
          post(server, fmt::format("/v3/{}/create_item", owner), envelope(payload, key).dump());
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::set<std::string> written;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    const std::string id = fmt::format("group-{}", i);
    if (refused(i)) {
      expect_failure(answers[i], 400,
                     fmt::format("Failed to parse json value \"x{}\" to Integer (groupSeq)", i));
    } else if (i == kWrongKey) {
      EXPECT_EQ(answers[i].status, 500);
      EXPECT_NE(answers[i].body.find("file is not a database"), std::string::npos)
          << answers[i].body;
    } else {
      EXPECT_EQ(answers[i].status, 200) << answers[i].body;
      EXPECT_EQ(answers[i].body, json(id).dump());
      written.insert(id);
    }
  }

  const HttpResponse found = call(server, owner, "search", {{"type", "GroupWrite"}});
  ASSERT_EQ(found.status, 200) << found.body;
  std::set<std::string> stored;
  std::set<std::int64_t> stamps;
  for (const json& item : json::parse(found.body)) {
    const std::string id = item["id"];
    stored.insert(id);
    stamps.insert(item["dateServerModified"].get<std::int64_t>());
    EXPECT_EQ(fmt::format("group-{}", item["groupSeq"].get<int>()), id);
  }
  EXPECT_EQ(stored, written);
  EXPECT_EQ(stamps.size(), written.size()) << "one change time per write";
}

}  // namespace
}  // namespace quarn::test
