// Edges and bulk changes over HTTP against the real server: edges as items, listings from both
// ends (bare and expanded, checked on the raw body), the not-found order and its rollback, and
// bulk requests that apply completely or not at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

const std::string kOwner = "00000000000000000000000000000000000000000000000000000000000000aa";

class Edges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server(Server::start());
    // `name` on Person, so that an expanded end shows a property.
    ok("create_item", {{"type", "ItemPropertySchema"},
                       {"itemType", "Person"},
                       {"propertyName", "name"},
                       {"valueType", "Text"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static HttpResponse call(const std::string& endpoint, const json& payload) {
    return post(*server_, "/v3/" + kOwner + "/" + endpoint, envelope(payload).dump());
  }
  // The answer body of a request that must succeed.
  static std::string ok(const std::string& endpoint, const json& payload) {
    HttpResponse response = call(endpoint, payload);
    EXPECT_EQ(response.status, 200) << endpoint << ": " << response.body << response.error;
    return response.body;
  }
  static std::string person(const std::string& name) {
    return json::parse(ok("create_item", {{"type", "Person"}, {"name", name}})).get<std::string>();
  }
  static std::string edge(const std::string& source, const std::string& name,
                          const std::string& target) {
    return json::parse(
               ok("create_edge", {{"_source", source}, {"_target", target}, {"_name", name}}))
        .get<std::string>();
  }
  static std::string edges(const std::string& item, const char* direction, bool expand) {
    return ok("get_edges", {{"item", item}, {"direction", direction}, {"expandItems", expand}});
  }
  static json item(const std::string& id) { return json::parse(ok("get_item", id)).at(0); }
  static std::string bare(const std::string& id, const std::string& name) {
    return R"({"item":{"id":")" + id + R"("},"name":")" + name + R"("})";
  }
  static std::string everything() { return ok("search", json::object()); }

  static Server* server_;
};

Server* Edges::server_ = nullptr;

TEST_F(Edges, EdgeIsAnItemListedFromBothEnds) {
  const std::string a = person("Ann");
  const std::string b = person("Bob");
  const std::string id = edge(a, "likes", b);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));

  const json found = json::parse(ok("search", {{"id", id}, {"type", "Edge"}}));
  ASSERT_EQ(found.size(), 1u) << found;
  const json& own = found[0];
  EXPECT_EQ(own.size(), 6u) << own;  // base members only
  EXPECT_EQ(own["deleted"], false);
  EXPECT_EQ(own["dateCreated"], own["dateModified"]);
  EXPECT_EQ(own["dateCreated"], own["dateServerModified"]);

  EXPECT_EQ(edges(a, "Outgoing", false), "[" + bare(b, "likes") + "]");
  EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "likes") + "]");
  EXPECT_EQ(edges(a, "Incoming", false), "[]");
  EXPECT_EQ(edges(b, "Outgoing", true), "[]");

  const std::string expanded = edges(b, "Incoming", true);
  EXPECT_EQ(expanded, R"([{"item":)" + item(a).dump() + R"(,"name":"likes"}])");
  EXPECT_THAT(expanded, HasSubstr(R"("name":"Ann")"));
}

TEST_F(Edges, SelfEdgesAndRepeatedEdges) {
  const std::string a = person("Self");
  edge(a, "me", a);
  EXPECT_EQ(edges(a, "Outgoing", false), "[" + bare(a, "me") + "]");
  EXPECT_EQ(edges(a, "Incoming", false), "[" + bare(a, "me") + "]");

  const std::string b = person("Twice");
  const std::string c = person("Target");
  const std::string first = edge(b, "knows", c);
  const std::string second = edge(b, "knows", c);
  EXPECT_NE(first, second);
  EXPECT_EQ(edges(b, "Outgoing", false), "[" + bare(c, "knows") + "," + bare(c, "knows") + "]");
  EXPECT_EQ(edges(c, "Incoming", false), "[" + bare(b, "knows") + "," + bare(b, "knows") + "]");
}

TEST_F(Edges, MissingEndsAreRefusedSourceFirstAndLeaveNoEdgeItem) {
  const std::string a = person("Lonely");
  const std::string before = ok("search", {{"type", "Edge"}});
  struct Case {
    std::string source, target, message;
  };
  const Case cases[] = {
      {"missing-source", "missing-target", "Edge source not found: missing-source"},
      {a, "missing-target", "Edge target not found: missing-target"},
      {"missing-source", a, "Edge source not found: missing-source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_failure(
        call("create_edge", {{"_source", c.source}, {"_target", c.target}, {"_name", "x"}}), 404,
        c.message);
  }
  EXPECT_EQ(ok("search", {{"type", "Edge"}}), before);
  EXPECT_EQ(edges(a, "Outgoing", false), "[]");
  EXPECT_EQ(edges(a, "Incoming", false), "[]");
}

TEST_F(Edges, DeletedEndsAndDeletedEdgesAreStillListed) {
  const std::string a = person("Keeper");
  const std::string b = person("Gone");
  const std::string id = edge(a, "had", b);
  EXPECT_EQ(ok("delete_item", b), "{}");
  EXPECT_EQ(ok("delete_item", id), "{}");

  const json listed = json::parse(edges(a, "Outgoing", true));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["item"]["id"], b);
  EXPECT_EQ(listed[0]["item"]["deleted"], true);
  EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "had") + "]");
}

TEST_F(Edges, ListingRefusals) {
  HttpResponse unknown = call(
      "get_edges", {{"item", "no-such-item"}, {"direction", "Outgoing"}, {"expandItems", false}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Failure: Cannot find item id no-such-item");

  const std::string a = person("Decoder");
  HttpResponse lower =
      call("get_edges", {{"item", a}, {"direction", "outgoing"}, {"expandItems", false}});
  EXPECT_EQ(lower.status, 404);
  EXPECT_EQ(lower.body, "Endpoint not found");
}

TEST_F(Edges, BulkCreatesUpdatesDeletesAndLinks) {
  const json bulk = {
      {"createItems",
       {{{"id", "bulk-person-1"}, {"type", "Person"}, {"name", "One"}},
        {{"id", "bulk-person-2"}, {"type", "Person"}, {"name", "Two"}}}},
      {"updateItems", {{{"id", "bulk-person-1"}, {"name", "One, renamed"}}}},
      {"deleteItems", {"bulk-person-2"}},
      {"createEdges",
       {{{"_source", "bulk-person-1"}, {"_target", "bulk-person-2"}, {"_name", "knows"}}}},
  };
  EXPECT_EQ(ok("bulk", bulk), "{}");
  EXPECT_EQ(item("bulk-person-1")["name"], "One, renamed");
  EXPECT_EQ(item("bulk-person-2")["deleted"], true);
  EXPECT_EQ(edges("bulk-person-1", "Outgoing", false), "[" + bare("bulk-person-2", "knows") + "]");
  EXPECT_TRUE(server_->wait_for_log(
      "Performing bulk action with 2 new items, 1 updated items, 1 deleted items"));
}

TEST_F(Edges, FailingBulkLeavesNothing) {
  const std::string survivor = person("Survivor");
  const std::string before = everything();
  const json bulk = {
      {"createItems", {{{"id", "doomed-person"}, {"type", "Person"}, {"name", "Doomed"}}}},
      {"updateItems", {{{"id", survivor}, {"name", "Changed"}}}},
      {"deleteItems", {survivor}},
      {"createEdges",
       {{{"_source", "doomed-person"}, {"_target", survivor}, {"_name", "first"}},
        {{"_source", "doomed-person"}, {"_target", "nobody-here"}, {"_name", "last"}}}},
  };
  HttpResponse response = call("bulk", bulk);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "Failure: Edge target not found: nobody-here");
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(edges(survivor, "Incoming", false), "[]");
}

TEST_F(Edges, EmptyBulkChangesNothing) {
  const std::string before = everything();
  EXPECT_EQ(ok("bulk", json::object()), "{}");
  EXPECT_EQ(everything(), before);
  EXPECT_TRUE(server_->wait_for_log(
      "Performing bulk action with 0 new items, 0 updated items, 0 deleted items"));
}

// The listing names each edge's own item when asked; unasked, it answers as it always has.
TEST_F(Edges, ListingWithEdgeIds) {
  const std::string a = person("Named");
  const std::string b = person("Other");
  const std::string id = edge(a, "sees", b);
  EXPECT_EQ(ok("get_edges",
               {{"item", b}, {"direction", "Incoming"}, {"expandItems", false}, {"edgeIds", true}}),
            R"([{"id":")" + id + R"(","item":{"id":")" + a + R"("},"name":"sees"}])");
  EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "sees") + "]");
}

}  // namespace
}  // namespace quarn::test
