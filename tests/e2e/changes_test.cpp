// The change feed over HTTP against the real server: a reader that follows the cursor sees every
// change exactly once, at its latest state, across pages that split one transaction and while
// other clients write; and the route's refusals.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

class Changes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(Server::start({"--non-tls"})); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse call(const std::string& owner, const std::string& endpoint,
                           const json& payload) {
    return test::call(*server_, owner, endpoint, payload);
  }
  static void ok(const std::string& owner, const std::string& endpoint, const json& payload) {
    const HttpResponse response = call(owner, endpoint, payload);
    ASSERT_EQ(response.status, 200) << endpoint << " " << payload.dump() << " -> " << response.body;
  }
  // One page: its changes and its next cursor.
  static json page(const std::string& owner, const json& payload) {
    const HttpResponse response = call(owner, "changes", payload);
    EXPECT_EQ(response.status, 200) << payload.dump() << " -> " << response.body;
    EXPECT_EQ(response.headers.at("content-type"), "application/json");
    json answer = json::parse(response.body, nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["changes"].is_array() && answer["next"].is_string())
        << response.body;
    return answer;
  }

  static Server* server_;
};
Server* Changes::server_ = nullptr;

// Pages of 100 through one bulk of 5,000 items, which all carry the same date: every id once.
TEST_F(Changes, PagesThroughABulkReachEveryItemOnce) {
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000001";
  json items = json::array();
  std::set<std::string> made;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = fmt::format("bulk-note-{:05}", i);
    items.push_back({{"type", "Note"}, {"id", id}});
    made.insert(id);
  }
  ok(owner, "bulk", {{"createItems", items}});

  std::multiset<std::string> seen;
  json since = nullptr;
  int pages = 0;
  while (true) {
    const json answer = page(owner, {{"since", since}, {"limit", 100}, {"types", {"Note"}}});
    ASSERT_LE(answer["changes"].size(), 100u);
    for (const auto& item : answer["changes"]) seen.insert(item["id"].get<std::string>());
    if (answer["changes"].empty()) {
      EXPECT_EQ(answer["next"], since);  // an empty page hands the cursor back
      break;
    }
    since = answer["next"];
    ASSERT_LT(++pages, 60);
  }
  EXPECT_EQ(pages, 50);
  EXPECT_EQ(seen.size(), made.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), made);
}

// A reader pages on while 16 clients create, update, delete and link items. Once they stop, one
// more page brings the reader to exactly what the database holds: every item at its latest state.
TEST_F(Changes, AReaderFollowingTheCursorEndsWithTheDatabaseWhileOthersWrite) {
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000002";
  ok(owner, "create_item",
     {{"type", "ItemPropertySchema"},
      {"itemType", "Task"},
      {"propertyName", "step"},
      {"valueType", "Integer"}});

  constexpr int kWriters = 16;
  constexpr int kRounds = 8;
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::string previous;
      for (int round = 0; round < kRounds; ++round) {
        const std::string id = fmt::format("task-{:02}-{:02}", w, round);
        ok(owner, "create_item", {{"type", "Task"}, {"id", id}, {"step", 0}});
        ok(owner, "update_item", {{"id", id}, {"step", round + 1}});
        if (!previous.empty()) {
          ok(owner, "create_edge", {{"_source", previous}, {"_target", id}, {"_name", "next"}});
          if (round % 3 == 0) ok(owner, "delete_item", previous);
        }
        previous = id;
      }
      --writers_left;
    });
  }

  std::map<std::string, json> latest;  // by id, the last state the reader was given
  json since = nullptr;
  const auto read_on = [&] {
    const json answer = page(owner, {{"since", since}, {"limit", 7}});
    for (const auto& item : answer["changes"]) latest[item["id"].get<std::string>()] = item;
    since = answer["next"];
    return answer["changes"].size();
  };
  while (writers_left > 0) read_on();
  for (auto& writer : writers) writer.join();
  // What was committed before the writers stopped, which at most a few pages hold.
  for (int pages = 0; read_on() > 0; ++pages) ASSERT_LT(pages, 100);

  const HttpResponse all = call(owner, "search", json::object());
  ASSERT_EQ(all.status, 200) << all.body;
  std::map<std::string, json> stored;
  for (const auto& item : json::parse(all.body)) stored[item["id"].get<std::string>()] = item;
  EXPECT_EQ(stored.size(), 8u + 1u + kWriters * kRounds + kWriters * (kRounds - 1));
  EXPECT_EQ(latest.size(), stored.size());
  for (const auto& [id, item] : stored) {
    ASSERT_TRUE(latest.count(id)) << id << " never came";
    EXPECT_EQ(latest[id], item) << id;
  }
}

// A page with changes answers at once whatever waitMs says, and only the route's own payload keys
// are taken; a stream's payload is refused as plainly as a page's.
TEST_F(Changes, RefusedPayloadsAndAcceptedKeys) {
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000003";
  const json first = page(owner, {{"waitMs", 60000}, {"limit", 10000}});
  EXPECT_EQ(first["changes"].size(), 8u);  // the seeded schema

  const std::string keys = ". The keys are since, limit, types, waitMs and stream.";
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"since", "not a cursor"}}, "Invalid cursor"},
      {{{"since", "not a cursor"}, {"stream", true}}, "Invalid cursor"},
      {{{"since", first["next"].get<std::string>() + "0"}}, "Invalid cursor"},
      {{{"since", 1}}, "Invalid cursor"},
      {{{"cursor", first["next"]}}, "Cannot read changes by unknown keys: [\"cursor\"]" + keys},
      {{{"limit", 0}}, "invalid value: 0, expected 1 to 10000 (in field `limit`)"},
      {{{"limit", 10001}}, "invalid value: 10001, expected 1 to 10000 (in field `limit`)"},
      {{{"types", json::array()}},
       "invalid length 0, expected at least one item type (in field `types`)"},
      {{{"types", {"Note", 5}}},
       "invalid type: integer, expected a string (in element 1) (in field `types`)"},
      {{{"waitMs", 60001}}, "invalid value: 60001, expected 0 to 60000 (in field `waitMs`)"},
      {{{"stream", 1}}, "invalid type: integer, expected a boolean (in field `stream`)"},
  };
  for (const auto& [payload, message] : cases) {
    SCOPED_TRACE(payload.dump());
    expect_failure(call(owner, "changes", payload), 400, message);
  }
  // A payload that is no object leaves the body undecoded, as on every route.
  const HttpResponse undecoded = call(owner, "changes", json::array());
  EXPECT_EQ(undecoded.status, 404);
  EXPECT_EQ(undecoded.body, "Endpoint not found");
  // The credential comes first: a key that does not open the database is answered as such.
  const HttpResponse wrong_key = post(*server_, "/v3/" + owner + "/changes",
                                      envelope({{"limit", 0}}, std::string(64, 'f')).dump());
  EXPECT_EQ(wrong_key.status, 500) << wrong_key.body;
  EXPECT_THAT(wrong_key.body, StartsWith("Failure: Database access error"));
}

// The cursor after everything the owner has now.
std::string cursor_at_end(const Server& server, const std::string& owner) {
  json since = nullptr;
  while (true) {
    const HttpResponse response =
        call(server, owner, "changes", {{"since", since}, {"limit", 10000}});
    const json answer = json::parse(response.body, nullptr, false);
    if (response.status != 200 || answer["changes"].empty()) return answer["next"];
    since = answer["next"];
  }
}

// A long poll from the end of the feed answers with the change another client makes, however the
// write is made; a bulk that fails, and writes of another owner, wake it with nothing, and it
// answers the empty page with its own cursor when its wait is over.
TEST_F(Changes, ALongPollAnswersTheNextCommittedChangeOfItsOwner) {
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000004";
  const std::string other = "a1c0000000000000000000000000000000000000000000000000000000000005";
  const std::string a = create_item(*server_, owner, {{"type", "Note"}});
  const std::string b = create_item(*server_, owner, {{"type", "Note"}});
  // The write, and the id the change it makes comes under.
  const std::vector<std::tuple<std::string, json, std::string>> writes = {
      {"create_item", {{"type", "Note"}, {"id", "polled-note"}}, "polled-note"},
      {"update_item", {{"id", a}, {"dateModified", 5}}, a},
      {"delete_item", b, b},
      {"create_edge", {{"_source", a}, {"_target", "polled-note"}, {"_name", "next"}}, ""},
      {"bulk", {{"createItems", {{{"type", "Note"}, {"id", "polled-bulk"}}}}}, "polled-bulk"},
  };
  for (const auto& [endpoint, payload, id] : writes) {
    SCOPED_TRACE(endpoint);
    const std::string since = cursor_at_end(*server_, owner);
    std::thread writer([&, endpoint = endpoint, payload = payload] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ok(owner, endpoint, payload);
    });
    const json answer = page(owner, {{"since", since}, {"waitMs", 60000}});
    writer.join();
    ASSERT_EQ(answer["changes"].size(), 1u) << answer.dump();
    const json& change = answer["changes"][0];
    if (id.empty()) {
      EXPECT_EQ(change["type"], "Edge");
    } else {
      EXPECT_EQ(change["id"], id);
    }
    EXPECT_NE(answer["next"], since);
  }

  const std::string since = cursor_at_end(*server_, owner);
  std::thread others([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call(owner, "bulk", {{"updateItems", {{{"id", "no-such-item"}}}}}).status, 404);
    ok(other, "create_item", {{"type", "Note"}});
  });
  const json answer = page(owner, {{"since", since}, {"waitMs", 1500}});
  others.join();
  EXPECT_EQ(answer["changes"], json::array());
  EXPECT_EQ(answer["next"], since);
}

// Waiting requests hold no pool thread and no connection: with more of them waiting than the
// request pool has threads, other requests are still answered, and one commit wakes them all.
TEST_F(Changes, ManyWaitersHoldNoPoolThreadAndOneCommitWakesThemAll) {
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000007";
  const std::string since = cursor_at_end(*server_, owner);
  constexpr int kWaiters = 150;  // the request pool has at most 64 threads
  std::vector<std::future<json>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      return page(owner, {{"since", since}, {"waitMs", 60000}});
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string id = create_item(*server_, owner, {{"type", "Note"}});
  for (auto& waiter : waiters) {
    const json answer = waiter.get();
    ASSERT_EQ(answer["changes"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["changes"][0]["id"], id);
  }
}

// A stream's body as it came: its events, each the cursor after it and its item, without the
// comment lines that keep an idle stream alive.
std::vector<std::pair<std::string, json>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, json>> events;
  std::size_t at = 0;
  for (std::size_t end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2) {
    const std::string block = body.substr(at, end - at);
    if (block.starts_with(':')) continue;
    const std::size_t data = block.find("\ndata: ");
    EXPECT_TRUE(block.starts_with("id: ") && data != std::string::npos) << block;
    if (data == std::string::npos) break;
    events.emplace_back(block.substr(4, data - 4), json::parse(block.substr(data + 7)));
  }
  return events;
}

// Counts the events of a body that grows, looking at each byte once.
class EventCounter {
 public:
  std::size_t count(const std::string& body) {
    for (std::size_t end; (end = body.find("\n\n", scanned_)) != std::string::npos;) {
      if (body.compare(scanned_, 4, "id: ") == 0) ++events_;
      scanned_ = end + 2;
    }
    seen_ = events_;
    return events_;
  }
  std::size_t seen() const { return seen_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t events_ = 0;
  std::atomic<std::size_t> seen_{0};
};

// A stream brings the change already after its cursor, then each change another client commits,
// each once and in order, over both HTTP versions, and ends only when its client stops it.
TEST_F(Changes, AStreamDeliversEveryLaterChangeOnceAndInOrder) {
  const std::vector<std::pair<HttpVersion, std::string>> cases = {
      {HttpVersion::Http1, "a1c0000000000000000000000000000000000000000000000000000000000008"},
      {HttpVersion::Http2, "a1c0000000000000000000000000000000000000000000000000000000000009"},
  };
  constexpr int kBulks = 20;
  constexpr int kPerBulk = 500;
  for (const auto& [version, owner] : cases) {
    SCOPED_TRACE(owner);
    const std::string since = cursor_at_end(*server_, owner);
    std::vector<std::string> made = {create_item(*server_, owner, {{"type", "Note"}})};
    const std::size_t expected = 1 + kBulks * kPerBulk;

    EventCounter counter;
    HttpRequest request{
        .url = server_->base_url() + "/v3/" + owner + "/changes",
        .body = envelope({{"since", since}, {"stream", true}}).dump(),
        .headers = {"Content-Type: application/json"},
        .version = version,
        .enough = [&](const std::string& body) { return counter.count(body) >= expected; },
    };
    auto streamed = std::async(std::launch::async, [&] { return send(request); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counter.seen() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(counter.seen(), 1u) << "the change before the stream opened";
    for (int bulk = 0; bulk < kBulks; ++bulk) {
      json items = json::array();
      for (int i = 0; i < kPerBulk; ++i) {
        made.push_back(fmt::format("streamed-{:02}-{:03}", bulk, i));
        items.push_back({{"type", "Note"}, {"id", made.back()}});
      }
      ok(owner, "bulk", {{"createItems", items}});
    }

    const HttpResponse response = streamed.get();
    ASSERT_EQ(response.status, 200) << response.error << response.body.substr(0, 200);
    EXPECT_EQ(response.headers.at("content-type"), "text/event-stream");
    const auto got = events_of(response.body);
    ASSERT_EQ(got.size(), expected);
    std::vector<std::string> ids;
    std::string last = since;
    for (const auto& [cursor, item] : got) {
      ids.push_back(item["id"]);
      EXPECT_GT(cursor, last) << "cursors grow";  // fixed-width hexadecimal
      last = cursor;
    }
    EXPECT_EQ(ids, made);
    EXPECT_EQ(last, cursor_at_end(*server_, owner));
  }
}

// Streams of one owner that stand at the same place read together; each still gets exactly its
// own changes, whatever its types, whether it began behind the others or with them.
TEST_F(Changes, ManyStreamsOfOneOwnerEachGetExactlyTheirChanges) {
  const std::string owner = "a1c000000000000000000000000000000000000000000000000000000000000b";
  const std::string behind = cursor_at_end(*server_, owner);
  std::vector<std::pair<std::string, std::string>> made = {
      {create_item(*server_, owner, {{"type", "Note"}}), "Note"}};
  const std::string level = cursor_at_end(*server_, owner);

  struct Follower {
    std::string since;
    json types;  // null: every type
    EventCounter counter;
    std::size_t expected = 0;
  };
  constexpr int kWrites = 60;
  std::vector<std::unique_ptr<Follower>> followers;
  for (const std::string& since : {behind, level}) {
    for (const json& types : {json(nullptr), json{"Note"}, json{"Task"}, json{"Task", "Note"}}) {
      for (int copy = 0; copy < 3; ++copy) {
        auto follower = std::make_unique<Follower>();
        follower->since = since;
        follower->types = types;
        const bool notes = types.is_null() || types.dump().find("Note") != std::string::npos;
        const bool tasks = types.is_null() || types.dump().find("Task") != std::string::npos;
        follower->expected = (since == behind && notes ? 1 : 0) + (notes ? kWrites / 2 : 0) +
                             (tasks ? kWrites / 2 : 0);
        followers.push_back(std::move(follower));
      }
    }
  }
  std::vector<std::future<HttpResponse>> streamed;
  for (auto& follower : followers) {
    streamed.push_back(std::async(std::launch::async, [&, f = follower.get()] {
      return send(HttpRequest{
          .url = server_->base_url() + "/v3/" + owner + "/changes",
          .body = envelope({{"since", f->since}, {"types", f->types}, {"stream", true}}).dump(),
          .headers = {"Content-Type: application/json"},
          .version = HttpVersion::Http2,
          .enough = [f](const std::string& body) { return f->counter.count(body) >= f->expected; },
      });
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < kWrites; ++i) {
    const std::string type = i % 2 == 0 ? "Note" : "Task";
    made.emplace_back(create_item(*server_, owner, {{"type", type}}), type);
  }

  for (std::size_t i = 0; i < followers.size(); ++i) {
    const Follower& follower = *followers[i];
    SCOPED_TRACE(follower.since + " " + follower.types.dump());
    const HttpResponse response = streamed[i].get();
    ASSERT_EQ(response.status, 200) << response.error;
    std::vector<std::string> wanted;
    for (std::size_t m = follower.since == behind ? 0 : 1; m < made.size(); ++m) {
      if (follower.types.is_null() ||
          follower.types.dump().find(made[m].second) != std::string::npos) {
        wanted.push_back(made[m].first);
      }
    }
    std::vector<std::string> got;
    for (const auto& [cursor, item] : events_of(response.body)) got.push_back(item["id"]);
    EXPECT_EQ(got, wanted);
  }
}

// Past --max-waiters a waiting request is refused at once, with a time to come back; a request
// that does not wait is not counted.
TEST(ChangesBound, WaitersPastTheBoundAreRefusedWithRetryAfter) {
  Server server = Server::start({"--non-tls", "--max-waiters", "1"});
  const std::string owner = "a1c0000000000000000000000000000000000000000000000000000000000006";
  const std::string since = cursor_at_end(server, owner);
  const json waiting = {{"since", since}, {"waitMs", 3000}};
  auto first =
      std::async(std::launch::async, [&] { return call(server, owner, "changes", waiting); });
  auto second =
      std::async(std::launch::async, [&] { return call(server, owner, "changes", waiting); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(call(server, owner, "changes", {{"since", since}}).status, 200);
  std::vector<HttpResponse> answers = {first.get(), second.get()};
  std::sort(answers.begin(), answers.end(),
            [](const HttpResponse& x, const HttpResponse& y) { return x.status < y.status; });
  EXPECT_EQ(answers[0].status, 200) << answers[0].body;
  expect_failure(answers[1], 503, "Too many waiting requests");
  EXPECT_EQ(answers[1].headers["retry-after"], "1");
}

// A stream holds its place of --max-waiters for as long as it is open. One whose client stops
// reading is closed once its answer has not moved for the body time, and its place comes back.
TEST(ChangesBound, AStreamWhoseClientStopsReadingIsClosedAndGivesItsPlaceBack) {
  Server server = Server::start({"--non-tls", "--max-waiters", "1", "--body-seconds", "1"});
  const std::string owner = "a1c000000000000000000000000000000000000000000000000000000000000a";
  ASSERT_EQ(call(server, owner, "create_item",
                 {{"type", "ItemPropertySchema"},
                  {"itemType", "Note"},
                  {"propertyName", "text"},
                  {"valueType", "Text"}})
                .status,
            200);
  const std::string since = cursor_at_end(server, owner);
  const json poll = {{"since", since}, {"waitMs", 100}};

  RawConnection stalled(server.port(), 4096);
  const std::string body = envelope({{"since", since}, {"stream", true}}).dump();
  ASSERT_TRUE(
      stalled.send(fmt::format("POST /v3/{}/changes HTTP/1.1\r\nHost: test\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: {}\r\n\r\n{}",
                               owner, body.size(), body)));
  // Its head has come: it holds the place.
  ASSERT_THAT(stalled.read_until("text/event-stream"), ::testing::HasSubstr("200 OK"));
  expect_failure(call(server, owner, "changes", poll), 503, "Too many waiting requests");
  expect_failure(call(server, owner, "changes", {{"since", since}, {"stream", true}}), 503,
                 "Too many waiting requests");

  // Far more than the connection's buffers hold.
  const std::string text(20000, 'x');
  for (int bulk = 0; bulk < 8; ++bulk) {
    json items = json::array();
    for (int i = 0; i < 100; ++i) items.push_back({{"type", "Note"}, {"text", text}});
    ASSERT_EQ(call(server, owner, "bulk", {{"createItems", items}}).status, 200);
  }

  const json after_writes = {{"since", cursor_at_end(server, owner)}, {"waitMs", 100}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  HttpResponse answered;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answered = call(server, owner, "changes", after_writes);
  } while (answered.status != 200 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_TRUE(stalled.closed_within(10));
}

}  // namespace
}  // namespace quarn::test
