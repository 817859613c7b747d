// Long search answers over HTTP/1.1 and HTTP/2: they go out in pieces, read as the client takes
// them and without a length, every piece from the view of the owner's database that the first
// one had, whatever is written meanwhile; a key change does not wait for a slow reader, whose
// answer is cut off. Short answers keep their length.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kOwner = "7c0fee51a3b24d6e8f9071c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c";
const std::string kOtherOwner = "7c0fee51a3b24d6e8f9071c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4d";
// Far more than the kernel's socket buffers hold on loopback, so that most of the answer is read
// from the database only after the client has begun to take it.
constexpr int kNotes = 1500;
const std::string kText(16000, 'a');

std::string note_id(int i) {
  return "note-" + std::to_string(i);
}

void seed_notes(const Server& server, const std::string& owner = kOwner) {
  ASSERT_EQ(call(server, owner, "create_item",
                 {{"type", "ItemPropertySchema"},
                  {"itemType", "Note"},
                  {"propertyName", "text"},
                  {"valueType", "Text"}})
                .status,
            200);
  for (int first = 0; first < kNotes; first += 250) {
    json notes = json::array();
    for (int i = first; i < first + 250; ++i) {
      notes.push_back({{"type", "Note"}, {"id", note_id(i)}, {"text", kText}});
    }
    ASSERT_EQ(call(server, owner, "bulk", {{"createItems", notes}}).status, 200);
  }
}

HttpRequest search_notes(const Server& server, HttpVersion version, const std::string& key,
                         const std::string& owner = kOwner) {
  return HttpRequest{.url = server.base_url() + "/v3/" + owner + "/search",
                     .body = envelope({{"type", "Note"}}, key).dump(),
                     .headers = {"Content-Type: application/json"},
                     .version = version};
}

// The search, sent on a thread of its own, whose client stops taking the answer at its first
// piece until `go_on` is set.
std::future<HttpResponse> paused_search(HttpRequest request, std::promise<void>& begun,
                                        std::shared_future<void> go_on) {
  request.enough = [&begun, go_on, first = true](const std::string&) mutable {
    if (first) {
      first = false;
      begun.set_value();
      // Bounded: a test that failed before letting it go on must still end.
      go_on.wait_for(60s);
    }
    return false;
  };
  return std::async(std::launch::async, [request = std::move(request)] { return send(request); });
}

TEST(LongAnswers, ComeInPiecesFromTheViewOfTheDatabaseTheirFirstPieceHad) {
  Server server = Server::start();
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http1 ? "HTTP/1.1" : "HTTP/2");
    const std::string& owner = version == HttpVersion::Http1 ? kOwner : kOtherOwner;
    seed_notes(server, owner);
    std::promise<void> begun;
    std::promise<void> go_on;
    std::future<HttpResponse> answer = paused_search(search_notes(server, version, kTestKey, owner),
                                                     begun, go_on.get_future().share());
    ASSERT_EQ(begun.get_future().wait_for(30s), std::future_status::ready);

    // Written while the answer is being read (quickly: the paused client must not fall below
    // the minimum rate): none of it is in the answer.
    json updates = json::array();
    for (int i = 0; i < kNotes; ++i) updates.push_back({{"id", note_id(i)}, {"text", "changed"}});
    const HttpResponse written =
        call(server, owner, "bulk",
             {{"updateItems", updates},
              {"createItems", {{{"type", "Note"}, {"id", "added-note"}, {"text", "new"}}}},
              {"deleteItems", {note_id(0)}}});
    go_on.set_value();
    ASSERT_EQ(written.status, 200) << written.body;

    const HttpResponse got = answer.get();
    ASSERT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.error, "");
    EXPECT_FALSE(got.has_header("content-length"));
    EXPECT_EQ(got.headers.at("content-type"), "application/json");
    const json items = json::parse(got.body);
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kNotes));
    std::set<std::string> ids;
    for (const json& item : items) {
      ids.insert(item.at("id").get<std::string>());
      EXPECT_EQ(item.at("deleted"), false) << item.at("id");
      EXPECT_EQ(item.at("text"), kText) << item.at("id");
      if (item.at("text") != kText) break;
    }
    EXPECT_EQ(ids.size(), items.size());
    EXPECT_FALSE(ids.contains("added-note"));

    // The read's connection served the next one: a short answer comes whole, with its length.
    const HttpResponse one = call(server, owner, "search", {{"id", note_id(1)}});
    ASSERT_EQ(one.status, 200);
    EXPECT_TRUE(one.has_header("content-length"));
    EXPECT_EQ(json::parse(one.body).at(0).at("text"), "changed");
  }
}

TEST(LongAnswers, AKeyChangeCutsOffAnAnswerBeingReadInsteadOfWaitingForIt) {
  Server server = Server::start();
  seed_notes(server);
  const std::string new_key(64, 'e');

  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http1 ? "HTTP/1.1" : "HTTP/2");
    const std::string old_key = version == HttpVersion::Http1 ? kTestKey : new_key;
    const std::string next_key = version == HttpVersion::Http1 ? new_key : kTestKey;
    std::promise<void> begun;
    std::promise<void> go_on;
    std::future<HttpResponse> answer =
        paused_search(search_notes(server, version, old_key), begun, go_on.get_future().share());
    ASSERT_EQ(begun.get_future().wait_for(30s), std::future_status::ready);

    HttpResponse changed =
        send(HttpRequest{.url = server.base_url() + "/v3/" + kOwner + "/change_key",
                         .body = envelope({{"newDatabaseKey", next_key}}, old_key).dump(),
                         .headers = {"Content-Type: application/json"}});
    go_on.set_value();
    EXPECT_EQ(changed.status, 200) << changed.body;

    const HttpResponse cut = answer.get();
    EXPECT_NE(cut.error, "") << "the answer came whole: " << cut.body.size() << " bytes";
    EXPECT_FALSE(json::accept(cut.body));

    const HttpResponse whole = send(search_notes(server, version, next_key));
    ASSERT_EQ(whole.status, 200) << whole.error;
    EXPECT_EQ(json::parse(whole.body).size(), static_cast<std::size_t>(kNotes));
  }
}

}  // namespace
}  // namespace quarn::test
