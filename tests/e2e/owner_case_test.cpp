// One owner, whatever the case of its key: every spelling of an owner key reaches the same data
// and waiting requests, and is admitted by the same digest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The owner key: the hexadecimal of these bytes, which the server writes in lower case.
const std::string kOwnerBytes = "one owner, any case";
const std::string kOwner =
    to_hex(reinterpret_cast<const unsigned char*>(kOwnerBytes.data()), kOwnerBytes.size());

// Every other letter upper-cased.
std::string mixed(std::string text) {
  bool up = true;
  for (char& c : text) {
    if (c < 'a' || c > 'z') continue;
    if (up) c = static_cast<char>(c - 'a' + 'A');
    up = !up;
  }
  return text;
}

json ok(const Server& server, const std::string& owner, const std::string& endpoint,
        const json& payload) {
  const HttpResponse response = call(server, owner, endpoint, payload);
  EXPECT_EQ(response.status, 200) << owner << " " << endpoint << ": " << response.body;
  return response.status == 200 && !response.body.empty() ? json::parse(response.body) : json();
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Admitted by the digest of its bytes whatever the case, every spelling writes and reads the
// one database, and a request waiting for the owner's next change under one spelling is woken by
// a write under another.
TEST(OwnerCase, EverySpellingOfAnOwnerIsTheSameOwner) {
  Server server = Server::start({"--non-tls"}, {{"QUARN_OWNER_HASHES", sha256(kOwnerBytes)}});
  const std::vector<std::string> spellings = {kOwner, upper(kOwner), mixed(kOwner)};
  std::vector<std::string> ids;
  for (const std::string& spelling : spellings) {
    ids.push_back(create_item(server, spelling, {{"type", "Person"}}));
  }
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    for (const std::string& id : ids) {
      const json found = ok(server, spelling, "get_item", id);
      ASSERT_EQ(found.size(), 1u) << found.dump();
      EXPECT_EQ(found[0]["id"], id);
    }
  }
  EXPECT_THAT(entries(server.workdir() / "data/db"),
              ::testing::AllOf(::testing::Contains(kOwner + ".db3"),
                               ::testing::Each(::testing::StartsWith(kOwner + ".db3"))));

  const std::string since = ok(server, kOwner, "changes", {{"limit", 10000}})["next"];
  // The write comes once the wait is likely under way; should it come first, the page answers it
  // at once all the same.
  auto waiting = std::async(std::launch::async, [&] {
    return ok(server, upper(kOwner), "changes", {{"since", since}, {"waitMs", 10000}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string written = create_item(server, mixed(kOwner), {{"type", "Note"}});
  const json woken = waiting.get();
  ASSERT_EQ(woken["changes"].size(), 1u) << woken.dump();
  EXPECT_EQ(woken["changes"][0]["id"], written);

  // Any other owner stays out, in either case.
  const std::string stranger = "0a0b0c0d";
  for (const std::string& spelling : {stranger, upper(stranger)}) {
    expect_failure(call(server, spelling, "get_item", "x"), 403, "Unexpected owner");
  }
}

}  // namespace
}  // namespace quarn::test
