// Edges and bulk changes over HTTP against the real server: edges as items, listings from both
// ends (bare and expanded, checked on the raw body), the not-found order and its rollback, bulk
// requests that apply completely or not at all, and edges removed by id or by their ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Drives the edge and bulk endpoints of one running server and judges them by what a client can
// read back. Every request goes through call(), and ok() adds the demand for status 200; the
// helpers that create, list, search and read are built on ok(). The server and its single owner
// live for the whole suite, so items pile up from test to test, and a check on the whole owner
// compares with a text taken just before the change. Listings are mostly compared as raw text,
// which fixes member order and spacing as well as the values.
const std::string kOwner = "00000000000000000000000000000000000000000000000000000000000000aa";

// The fixture has only static members, because the suite-level set-up needs the same helpers as
// the tests, before any test object exists.
class Edges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server has to be in place before the first ok(), which reaches it through server_.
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

  // Hands back the answer whatever its status, so tests of refusals use it directly.
  static HttpResponse call(const std::string& endpoint, const json& payload) {
    return post(*server_, "/v3/" + kOwner + "/" + endpoint, envelope(payload).dump());
  }
  // The answer body of a request that must succeed.
  static std::string ok(const std::string& endpoint, const json& payload) {
    HttpResponse response = call(endpoint, payload);
    // EXPECT and not ASSERT, since an ASSERT cannot return from a function that has a result.
    // After a failure the body still goes to the caller, where json::parse throws if it is a plain
    // failure text, and that ends the test.
    EXPECT_EQ(response.status, 200) << endpoint << ": " << response.body << response.error;
    return response.body;
  }
  // The server answers a create with the new id as a JSON string. Parsing it takes the quotes off,
  // so the id can go into later payloads and expected texts.
  static std::string person(const std::string& name) {
    return json::parse(ok("create_item", {{"type", "Person"}, {"name", name}})).get<std::string>();
  }
  static std::string edge(const std::string& source, const std::string& name,
                          const std::string& target) {
    return json::parse(
               ok("create_edge", {{"_source", source}, {"_target", target}, {"_name", name}}))
        .get<std::string>();
  }
  // Returns the unparsed body, so that callers can compare it byte by byte.
  static std::string edges(const std::string& item, const char* direction, bool expand) {
    return ok("get_edges", {{"item", item}, {"direction", direction}, {"expandItems", expand}});
  }
  // get_item takes the bare id as its payload and answers an array. at(0) throws on an empty one,
  // so a missing item fails the test at once.
  static json item(const std::string& id) { return json::parse(ok("get_item", id)).at(0); }
  // One element of an unexpanded listing, put together by hand without any escaping: ids and names
  // passed here must hold no quotes or backslashes.
  static std::string bare(const std::string& id, const std::string& name) {
    return R"({"item":{"id":")" + id + R"("},"name":")" + name + R"("})";
  }
  // The whole owner as search shows it. Equal texts before and after a request mean that no item
  // was added or changed, but links are not visible here: tests that care about them look at a
  // listing as well.
  static std::string everything() { return ok("search", json::object()); }
  // The listing with each edge's own item id.
  static json edges_with_ids(const std::string& item, const char* direction) {
    return json::parse(
        ok("get_edges",
           {{"item", item}, {"direction", direction}, {"expandItems", false}, {"edgeIds", true}}));
  }
  // The cursor after every change so far.
  static json cursor() { return json::parse(ok("changes", {{"limit", 10000}}))["next"]; }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, null outside that
  // span.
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
  // The six are id, type, deleted and the three dates. The ends and the edge's name are not
  // members of the item in a search; they come from the listings.
  EXPECT_EQ(own.size(), 6u) << own;  // base members only
  EXPECT_EQ(own["deleted"], false);
  EXPECT_EQ(own["dateCreated"], own["dateModified"]);
  EXPECT_EQ(own["dateCreated"], own["dateServerModified"]);

  // The same edge is read from both sides: a sees b as Outgoing, b sees a as Incoming, and the
  // opposite directions stay empty.
  EXPECT_EQ(edges(a, "Outgoing", false), "[" + bare(b, "likes") + "]");
  EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "likes") + "]");
  EXPECT_EQ(edges(a, "Incoming", false), "[]");
  EXPECT_EQ(edges(b, "Outgoing", true), "[]");

  const std::string expanded = edges(b, "Incoming", true);
  // item() parses the answer and dump() writes it again, compact and with its keys sorted, as
  // nlohmann::json does by default. The expanded end must therefore be the same item get_item
  // shows, in exactly that form.
  EXPECT_EQ(expanded, R"([{"item":)" + item(a).dump() + R"(,"name":"likes"}])");
  EXPECT_THAT(expanded, HasSubstr(R"("name":"Ann")"));
}

// A self-edge shows once in each direction, not twice in one. The same source, name and target
// given twice make two edges with ids of their own, so a listing can hold identical elements.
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
  // The first case lacks both ends and must name the source, which proves the order of the checks.
  // The other two lack one end each.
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
  // An edge item written before its ends were checked would show up in this search if the refusal
  // did not undo it.
  EXPECT_EQ(ok("search", {{"type", "Edge"}}), before);
  EXPECT_EQ(edges(a, "Outgoing", false), "[]");
  EXPECT_EQ(edges(a, "Incoming", false), "[]");
}

// delete_item only marks an item as deleted, even when that item is an edge: the link stays in
// both listings. Unlinking is what delete_edge does.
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
  // Directions are case-sensitive. A value that cannot be decoded gets the same 404 status as an
  // unknown item, so only the body tells the two apart.
  HttpResponse lower =
      call("get_edges", {{"item", a}, {"direction", "outgoing"}, {"expandItems", false}});
  EXPECT_EQ(lower.status, 404);
  EXPECT_EQ(lower.body, "Endpoint not found");
}

TEST_F(Edges, BulkCreatesUpdatesDeletesAndLinks) {
  // The braces matter: nlohmann::json turns a list of pairs that start with a string into an
  // object, so a list holding a single object needs one more pair of braces to stay an array. The
  // content depends on the order of the steps: the update names an item created in the same
  // request, and the edge ends at bulk-person-2, which the request has deleted by then.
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
  // The line counts items only; the edge made by the request is not in it.
  EXPECT_TRUE(server_->wait_for_log(
      "Performing bulk action with 2 new items, 1 updated items, 1 deleted items"));
}

TEST_F(Edges, FailingBulkLeavesNothing) {
  const std::string survivor = person("Survivor");
  const std::string before = everything();
  // Everything up to the last edge could succeed on its own: the new person, the rename, the
  // deletion and the first edge. Only the end nobody-here is missing, so all the earlier steps
  // have to be undone.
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
  // The first edge pointed at the survivor, so an empty listing shows that its link was undone
  // too.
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
  // The outer id is the edge's own, the inner one belongs to the item at the other end.
  EXPECT_EQ(ok("get_edges",
               {{"item", b}, {"direction", "Incoming"}, {"expandItems", false}, {"edgeIds", true}}),
            R"([{"id":")" + id + R"(","item":{"id":")" + a + R"("},"name":"sees"}])");
  EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "sees") + "]");
}

// delete_edge by the edge's id or by its ends: the edge leaves both listings and the export, its
// own item is marked deleted with the write's time, and the change feed reports exactly those
// items. By ends, every repeated edge goes; by id, only the one named.
TEST_F(Edges, DeleteEdgeByIdOrByEndsUnlinksBothDirections) {
  struct Case {
    const char* name;
    int edges;  // made with the same ends
    bool by_id;
  };
  const Case cases[] = {
      {"by its id", 1, true},
      {"by its ends", 1, false},
      {"one of two repeated edges, by its id", 2, true},
      {"every repeated edge, by their ends", 2, false},
  };
  // Gathered over all the cases, so that one export at the end can check them together: five
  // removed edges and one kept.
  std::set<std::string> all_gone, all_kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = person("From");
    const std::string b = person("To");
    std::vector<std::string> made;
    for (int i = 0; i < c.edges; ++i) made.push_back(edge(a, "follows", b));
    // Taken after the edges are made, so that the feed read later holds only what the removal
    // wrote.
    const json since = cursor();

    const json payload = c.by_id ? json{{"id", made[0]}}
                                 : json{{"_source", a}, {"_name", "follows"}, {"_target", b}};
    EXPECT_EQ(ok("delete_edge", payload), "{}");

    // Splits the ids made into gone and kept. For two repeated edges removed by id, gone is the
    // first and kept the second; by ends, gone is both and kept is empty. With a single edge both
    // forms give one gone and none kept.
    const auto gone_end = c.by_id ? made.begin() + 1 : made.end();
    const std::vector<std::string> gone(made.begin(), gone_end);
    const std::set<std::string> kept(gone_end, made.end());
    for (const auto& [end, direction] : {std::pair{a, "Outgoing"}, std::pair{b, "Incoming"}}) {
      std::set<std::string> listed;
      for (const json& element : edges_with_ids(end, direction)) listed.insert(element["id"]);
      EXPECT_EQ(listed, kept) << direction;
    }

    const json changes = json::parse(ok("changes", {{"since", since}}))["changes"];
    ASSERT_EQ(changes.size(), gone.size()) << changes;
    // The feed must report repeated edges in the order they were made, as gone holds them.
    for (std::size_t i = 0; i < gone.size(); ++i) {
      const json& own = changes[i];
      EXPECT_EQ(own["id"], gone[i]);
      EXPECT_EQ(own["type"], "Edge");
      EXPECT_EQ(own["deleted"], true);
      EXPECT_EQ(own["dateModified"], own["dateServerModified"]);
      // Strictly greater: the removal needs a later time than the creation, however closely the
      // two requests follow each other.
      EXPECT_GT(own["dateServerModified"], own["dateCreated"]);
    }
    for (const std::string& id : kept) EXPECT_EQ(item(id)["deleted"], false);
    all_gone.insert(gone.begin(), gone.end());
    all_kept.insert(kept.begin(), kept.end());
  }

  // The export gives a removed edge's item back without ends, so a rebuild does not link it.
  std::set<std::string> exported_gone, exported_kept;
  std::istringstream lines(ok("export", json::object()));
  for (std::string line; std::getline(lines, line);) {
    // A line without createItems counts as an empty list.
    for (const json& element : json::parse(line).value("createItems", json::array())) {
      const std::string id = element["id"];
      // An id is collected only if its ends are as expected, so a removed edge exported with a
      // source, or missing from the export, leaves the set short and fails the comparison below.
      if (all_gone.count(id) != 0 && !element.contains("_source")) exported_gone.insert(id);
      if (all_kept.count(id) != 0 && element.contains("_source")) exported_kept.insert(id);
    }
  }
  EXPECT_EQ(exported_gone, all_gone);
  EXPECT_EQ(exported_kept, all_kept);
}

// Every refusal answers its reason and changes nothing.
TEST_F(Edges, DeleteEdgeRefusals) {
  const std::string a = person("Start");
  const std::string b = person("End");
  const std::string id = edge(a, "points", b);
  const std::string removed = edge(a, "was", b);
  // This edge is gone before the cases run, so naming it again must answer not found although its
  // item still exists.
  ok("delete_edge", {{"id", removed}});
  const std::string before = everything();
  struct Case {
    json payload;
    long status;
    std::string body;
  };
  // The form of the request is judged first: too few ends, or an id mixed with an end, answers
  // 400. Then come the lookups, all 404: a person's id is no edge, a missing source is named
  // before a missing target, and the ends swapped round do not match the edge from a to b. A
  // payload of the wrong type, such as a number as id or an array, is not decoded at all.
  const Case cases[] = {
      {json::object(), 400,
       "Failure: An edge is named by its id, or by its ends given together: _source, _target and "
       "_name"},
      {{{"_source", a}, {"_name", "points"}},
       400,
       "Failure: An edge is named by its id, or by its ends given together: _source, _target and "
       "_name"},
      {{{"id", id}, {"_name", "points"}},
       400,
       "Failure: An edge is named by its id or by its ends, not both"},
      {{{"id", "no-such-edge"}}, 404, "Failure: Edge not found: no-such-edge"},
      {{{"id", a}}, 404, "Failure: Edge not found: " + a},
      {{{"id", removed}}, 404, "Failure: Edge not found: " + removed},
      {{{"_source", "missing"}, {"_name", "points"}, {"_target", "gone"}},
       404,
       "Failure: Edge source not found: missing"},
      {{{"_source", a}, {"_name", "points"}, {"_target", "gone"}},
       404,
       "Failure: Edge target not found: gone"},
      {{{"_source", b}, {"_name", "points"}, {"_target", a}},
       404,
       "Failure: Edge not found: _source " + b + ", _target " + a + ", _name points"},
      {{{"id", 5}}, 404, "Endpoint not found"},
      {json::array({id}), 404, "Endpoint not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const HttpResponse response = call("delete_edge", c.payload);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(everything(), before);
  // The edge named in several refused requests is still linked, which the search text alone would
  // not show.
  EXPECT_EQ(edges(a, "Outgoing", false), "[" + bare(b, "points") + "]");
}

// deleteEdges runs after deleteItems and before createEdges: the same ends can be linked anew in
// the request that unlinks them.
TEST_F(Edges, BulkDeletesEdgesBeforeItCreatesThem) {
  const std::string a = person("Old");
  const std::string b = person("Friend");
  const std::string c = person("Acquaintance");
  const std::string by_id = edge(a, "knows", c);
  const std::string by_ends = edge(a, "likes", b);
  // Were the new edge created first, the removal by ends would take it along with the old one, as
  // it takes every repeated edge, and the listing below would be empty.
  const json bulk = {
      {"deleteEdges", {{{"id", by_id}}, {{"_source", a}, {"_target", b}, {"_name", "likes"}}}},
      {"createEdges", {{{"_source", a}, {"_target", b}, {"_name", "likes"}}}},
  };
  EXPECT_EQ(ok("bulk", bulk), "{}");
  const json listed = edges_with_ids(a, "Outgoing");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["item"]["id"], b);
  // The new link is an edge with an id of its own, not the old one brought back.
  EXPECT_NE(listed[0]["id"], by_ends);
  EXPECT_EQ(item(by_id)["deleted"], true);
  EXPECT_EQ(item(by_ends)["deleted"], true);
  EXPECT_EQ(edges(c, "Incoming", false), "[]");
}

// A bulk that fails anywhere leaves the edges it would have removed as they were.
TEST_F(Edges, FailingBulkLeavesTheEdgeInPlace) {
  const std::string a = person("Holder");
  const std::string b = person("Held");
  const std::string id = edge(a, "holds", b);
  const std::string before = everything();
  struct Case {
    json bulk;
    long status;
    std::string body;
  };
  // In each case the removal of the real edge comes before the failure: a second entry that is
  // unknown, a second entry that is incomplete, or a later createEdges with a missing target. The
  // status is that of the entry that failed.
  const Case cases[] = {
      {{{"deleteEdges", {{{"id", id}}, {{"id", "no-such-edge"}}}}},
       404,
       "Failure: Edge not found: no-such-edge"},
      {{{"deleteEdges", {{{"id", id}}, {{"_source", a}}}}},
       400,
       "Failure: An edge is named by its id, or by its ends given together: _source, _target and "
       "_name"},
      {{{"deleteEdges", {{{"_source", a}, {"_target", b}, {"_name", "holds"}}}},
        {"createEdges", {{{"_source", a}, {"_target", "nobody-here"}, {"_name", "x"}}}}},
       404,
       "Failure: Edge target not found: nobody-here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bulk.dump());
    const HttpResponse response = call("bulk", c.bulk);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // Checked inside the loop, because the next case needs the edge to be there again.
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(edges(b, "Incoming", false), "[" + bare(a, "holds") + "]");
  }
}

}  // namespace
}  // namespace quarn::test
