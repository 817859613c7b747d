// The export route against the real server: an owner's lines, fed to bulk of a fresh owner,
// rebuild it equal item by item, property by property and edge by edge as the API shows them;
// the answer ends cleanly over HTTP/1.1 and HTTP/2; an export taken while writes go on is one
// state of the owner; nothing of the owner's text reaches the disk.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;

class Export : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(Server::start({"--non-tls"})); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static json ok(const std::string& owner, const std::string& endpoint, const json& payload) {
    const HttpResponse response = call(*server_, owner, endpoint, payload);
    EXPECT_EQ(response.status, 200) << endpoint << ": " << response.body << response.error;
    return json::parse(response.body, nullptr, false);
  }

  // The owner's export, which must come whole: status 200, the media type, no length announced,
  // and a transfer the client saw end cleanly. `slowly`: the client takes its time with each
  // piece.
  static std::string export_of(const std::string& owner, HttpVersion version, bool slowly = false) {
    HttpRequest request;
    request.url = server_->base_url() + "/v3/" + owner + "/export";
    request.body = envelope(json::object()).dump();
    request.headers = {"Content-Type: application/json"};
    request.version = version;
    if (slowly) {
      request.enough = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
      };
    }
    HttpResponse response = send(request);
    EXPECT_EQ(response.error, "");
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.http_version, version == HttpVersion::Http2 ? "2" : "1.1");
    EXPECT_EQ(response.headers["content-type"], "application/x-ndjson");
    EXPECT_FALSE(response.has_header("content-length"));
    return response.body;
  }

  static std::vector<json> lines_of(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      json parsed = json::parse(line, nullptr, false);
      EXPECT_TRUE(parsed.is_object() && parsed.size() == 1) << line;
      lines.push_back(std::move(parsed));
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
  }

  // Every item the API shows, by id, without what the server sets.
  static std::map<std::string, json> items_of(const std::string& owner) {
    std::map<std::string, json> items;
    for (json& item : ok(owner, "search", json::object())) {
      item.erase("dateServerModified");
      std::string id = item["id"];
      items[id] = std::move(item);
    }
    return items;
  }

  // Every edge as "<source> <name> <target>", from each item's outgoing ones.
  static std::multiset<std::string> edges_of(const std::string& owner,
                                             const std::map<std::string, json>& items) {
    std::multiset<std::string> edges;
    for (const auto& [id, item] : items) {
      for (const json& edge :
           ok(owner, "get_edges",
              {{"item", id}, {"direction", "Outgoing"}, {"expandItems", false}})) {
        edges.insert(id + " " + edge["name"].get<std::string>() + " " +
                     edge["item"]["id"].get<std::string>());
      }
    }
    return edges;
  }

  static Server* server_;
};
Server* Export::server_ = nullptr;

constexpr const char* kMarker = "plain-text-marker-5e1f0a";

// An owner of every kind: declarations of each value type (one with a property of its own, a
// seeded one changed, a seeded one replaced), items of several types with given and extreme
// values, deleted items, edges (deleted ones, a self-edge, one whose own item has a property).
void fill(const std::function<json(const std::string&, const json&)>& ok) {
  json declarations = json::array();
  for (const auto& [type, name, value_type] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Person", "name", "Text"},
           {"Person", "age", "Integer"},
           {"Person", "height", "Real"},
           {"Person", "member", "Bool"},
           {"Person", "born", "DateTime"},
           {"Note", "title", "Text"},
           {"Note", "stars", "Integer"},
           {"ItemPropertySchema", "description", "Text"},
       }) {
    declarations.push_back({{"type", "ItemPropertySchema"},
                            {"id", "declares-" + name},
                            {"itemType", type},
                            {"propertyName", name},
                            {"valueType", value_type}});
  }
  ok("bulk", {{"createItems", declarations}});
  ok("bulk", {{"createItems",
               {{{"type", "ItemPropertySchema"},
                 {"itemType", "StartPlugin"},
                 {"propertyName", "container"},
                 {"valueType", "Text"}}}},
              {"updateItems",
               {{{"id", "declares-name"}, {"description", "what a person is called"}},
                {{"id", "ad61e2770eb64d81a3ddfa03fa5f887f"}, {"dateModified", 5}}}}});

  json items = json::array();
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("item-{:03}", i);
    if (i % 3 == 0) {
      items.push_back({{"type", "Note"},
                       {"id", id},
                       {"title", fmt::format("Nöte ✓ {} \"quoted\"\n{}", i, i == 3 ? kMarker : "")},
                       {"stars", i}});
    } else {
      items.push_back({{"type", "Person"},
                       {"id", id},
                       {"name", fmt::format("person {}", i)},
                       {"age", i == 1   ? INT64_MIN
                               : i == 2 ? INT64_MAX
                                        : i},
                       {"height", i / 7.0},
                       {"member", i % 2 == 0},
                       {"born", -1000 * i},
                       {"dateCreated", 1000 + i},
                       {"dateModified", 2000 + i}});
    }
  }
  ok("bulk", {{"createItems", items}});

  json edges = json::array();
  for (int i = 0; i < 120; ++i) {
    edges.push_back({{"_source", fmt::format("item-{:03}", i)},
                     {"_target", fmt::format("item-{:03}", (i * 7) % 300)},
                     {"_name", i % 2 ? "knows" : "likes"}});
  }
  json deletions = json::array();
  for (int i = 0; i < 300; i += 7) deletions.push_back(fmt::format("item-{:03}", i));
  ok("bulk", {{"deleteItems", deletions}, {"createEdges", edges}});

  json edge_items = ok("search", {{"type", "Edge"}});
  ASSERT_EQ(edge_items.size(), 120u);
  deletions = json::array();
  for (std::size_t i = 0; i < edge_items.size(); i += 5) deletions.push_back(edge_items[i]["id"]);
  ok("bulk", {{"updateItems", {{{"id", edge_items[1]["id"]}, {"title", "an edge's own title"}}}},
              {"deleteItems", deletions}});
}

// The lines, fed to bulk of a fresh owner one request each, rebuild the owner: every item as the
// API shows it but dateServerModified, every edge; and the rebuilt owner exports the same lines.
// Both transports answer the same export, and an empty one, completely.
TEST_F(Export, LinesFedToBulkRebuildAnEqualOwner) {
  const std::string owner = "e0000000000000000000000000000000000000000000000000000000000000a1";
  const std::string rebuilt = "e0000000000000000000000000000000000000000000000000000000000000b2";
  fill([&](const std::string& endpoint, const json& payload) {
    return ok(owner, endpoint, payload);
  });

  const std::string text = export_of(owner, HttpVersion::Http1);
  EXPECT_EQ(export_of(owner, HttpVersion::Http2), text);
  // A fresh owner has only what every owner starts with: nothing to export.
  EXPECT_EQ(export_of(rebuilt, HttpVersion::Http1), "");
  EXPECT_EQ(export_of(rebuilt, HttpVersion::Http2), "");

  const std::vector<json> lines = lines_of(text);
  ASSERT_GE(lines.size(), 4u);
  for (const json& line : lines) ok(rebuilt, "bulk", line);

  const std::map<std::string, json> items = items_of(owner);
  EXPECT_EQ(items.size(), 8u + 9u + 300u + 120u - 1u);  // the replaced seed is gone
  EXPECT_EQ(items_of(rebuilt), items);
  const std::multiset<std::string> edges = edges_of(owner, items);
  EXPECT_EQ(edges.size(), 120u);
  EXPECT_EQ(edges_of(rebuilt, items), edges);
  EXPECT_EQ(export_of(rebuilt, HttpVersion::Http1), text);

  // The owner's text was in memory only: no file holds it, and the copies go once the sessions
  // let go of the answers, which may be a moment after the client has the last byte.
  const std::filesystem::path data = server_->workdir() / "data";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::is_empty(data / "snapshots") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::is_empty(data / "snapshots"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(kMarker), std::string::npos) << entry.path();
    }
  }
}

// While bulks add a pair of items and count them on an item that comes first, exports read
// slowly are each one state: every pair whole, and the count that of the pairs exported.
TEST_F(Export, AnExportTakenWhileWritesGoOnIsOneState) {
  const std::string owner = "e0000000000000000000000000000000000000000000000000000000000000c3";
  ok(owner, "bulk",
     {{"createItems",
       {{{"type", "ItemPropertySchema"},
         {"itemType", "Ledger"},
         {"propertyName", "pairs"},
         {"valueType", "Integer"}},
        {{"type", "ItemPropertySchema"},
         {"itemType", "Note"},
         {"propertyName", "title"},
         {"valueType", "Text"}}}}});
  ok(owner, "create_item", {{"type", "Ledger"}, {"id", "the-ledger"}, {"pairs", 0}});
  for (int batch = 0; batch < 3; ++batch) {
    json notes = json::array();
    for (int i = 0; i < 1000; ++i) {
      notes.push_back({{"type", "Note"}, {"title", std::string(150, 'a' + batch)}});
    }
    ok(owner, "bulk", {{"createItems", notes}});
  }

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      ok(owner, "bulk",
         {{"createItems",
           {{{"type", "Pair"}, {"id", fmt::format("pair-a-{}", i)}},
            {{"type", "Pair"}, {"id", fmt::format("pair-b-{}", i)}}}},
          {"updateItems", {{{"id", "the-ledger"}, {"pairs", i}}}}});
      written = i;
    }
  });

  int overlapped = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const int before = written;
    const std::string text = export_of(owner, HttpVersion::Http1, /*slowly=*/true);
    if (written > before) ++overlapped;
    std::set<std::string> a, b;
    std::int64_t counted = -1;
    std::size_t notes = 0;
    for (const json& line : lines_of(text)) {
      for (const json& item : line.value("createItems", json::array())) {
        const std::string id = item["id"];
        if (id.starts_with("pair-a-")) a.insert(id.substr(7));
        if (id.starts_with("pair-b-")) b.insert(id.substr(7));
        if (id == "the-ledger") counted = item["pairs"];
        notes += item["type"] == "Note";
      }
    }
    EXPECT_EQ(notes, 3000u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(counted, static_cast<std::int64_t>(a.size()));
  }
  stop = true;
  writer.join();
  // Writes went on while exports were read, and none of them waited for one.
  EXPECT_GT(overlapped, 0);
}

// A client that goes away before the end takes the export with it: the copy goes too.
TEST_F(Export, AClientThatLeavesLeavesNoCopyBehind) {
  const std::string owner = "e0000000000000000000000000000000000000000000000000000000000000d4";
  ok(owner, "create_item",
     {{"type", "ItemPropertySchema"},
      {"itemType", "Note"},
      {"propertyName", "title"},
      {"valueType", "Text"}});
  json notes = json::array();
  for (int i = 0; i < 5000; ++i)
    notes.push_back({{"type", "Note"}, {"title", std::string(300, 'n')}});
  ok(owner, "bulk", {{"createItems", notes}});

  const std::filesystem::path snapshots = server_->workdir() / "data" / "snapshots";
  for (const HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    SCOPED_TRACE(version == HttpVersion::Http2 ? "h2" : "h1");
    HttpRequest request;
    request.url = server_->base_url() + "/v3/" + owner + "/export";
    request.body = envelope(json::object()).dump();
    request.headers = {"Content-Type: application/json"};
    request.version = version;
    request.enough = [](const std::string& body) { return !body.empty(); };
    const HttpResponse response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_LT(response.body.size(), 5000u * 300u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!std::filesystem::is_empty(snapshots) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::is_empty(snapshots));
  }
}

}  // namespace
}  // namespace quarn::test
