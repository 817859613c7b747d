// Items over HTTP against the real server: typing of property values by the schema, the item
// operations and their failures (each leaving the database as it was), schema replacement, the
// item JSON text, search, and concurrent writers on one owner.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/server.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The owner whose database the tests of this suite share, except where one names an owner of its
// own.
const std::string kOwner = "3f0c6b2a91d84e7f5a6b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";

// One server runs for the whole suite, so what a test stores stays in the owner's database for the
// tests after it. The tests keep apart by using item types and property names of their own; a new
// test has to do the same, or searches by type would count foreign items.
class Items : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new Server(Server::start({"--non-tls"})); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The test:: prefix is needed: inside the class a plain call would find this two-argument member
  // and hide the helper of the namespace.
  static HttpResponse call(const std::string& endpoint, const json& payload) {
    return test::call(*server_, kOwner, endpoint, payload);
  }
  static std::string create(const json& payload) { return create_item(*server_, kOwner, payload); }
  // get_item takes the bare id as its payload and answers with an array, empty for an unknown id.
  // In that case, or when the body is not JSON, the result is a null value, so a comparison fails
  // without an exception.
  static json get(const std::string& id) {
    const HttpResponse response = call("get_item", id);
    EXPECT_EQ(response.status, 200) << response.body;
    const json items = json::parse(response.body, nullptr, false);
    return items.is_array() && !items.empty() ? items[0] : json();
  }
  // For searches that must succeed; a refused one goes through call, where its status can be read.
  // The result is an array, or an object when a count or pages are asked for.
  static json search(const json& payload) {
    const HttpResponse response = call("search", payload);
    EXPECT_EQ(response.status, 200) << payload.dump() << " -> " << response.body;
    return json::parse(response.body, nullptr, false);
  }
  // A declaration is itself an item, sent through create_item like any other, and declaring the
  // same property again replaces the earlier one.
  static void declare(const std::string& item_type, const std::string& name,
                      const std::string& value_type) {
    create({{"type", "ItemPropertySchema"},
            {"itemType", item_type},
            {"propertyName", name},
            {"valueType", value_type}});
  }
  static Server* server_;
};
Server* Items::server_ = nullptr;

TEST_F(Items, TypingByJsonKindAndDeclaredType) {
  declare("Typed", "tText", "Text");
  declare("Typed", "tInteger", "Integer");
  declare("Typed", "tReal", "Real");
  declare("Typed", "tBool", "Bool");
  declare("Typed", "tDate", "DateTime");
  struct Case {
    const char* name;
    json value;
    const char* stored;  // the member as read back; nullptr when refused
    const char* message;
  };
  // The largest unsigned 64-bit value, 18446744073709551615, does not fit a signed integer; as a
  // DateTime it is stored as the signed maximum.
  const json huge = std::numeric_limits<std::uint64_t>::max();
  // The kind of the JSON number decides, not its value: 1.0 is refused as an Integer although it
  // is whole, while 3 is widened to 3.0 as a Real. DateTime takes fractions and rounds halves away
  // from zero, so 1.5 gives 2 and -1.5 gives -2. An undeclared property is refused even when its
  // value is null.
  const Case cases[] = {
      {"tText", "x", "\"x\"", nullptr},
      {"tText", 5, nullptr, "Failed to parse json value 5 to Text (tText)"},
      {"tText", json{{"a", 1}}, nullptr, "Failed to parse json value {\"a\":1} to Text (tText)"},
      {"tInteger", -7, "-7", nullptr},
      {"tInteger", 1.0, nullptr, "Failed to parse JSON number 1.0 to i64 (tInteger)"},
      {"tInteger", "5", nullptr, "Failed to parse json value \"5\" to Integer (tInteger)"},
      {"tReal", 3, "3.0", nullptr},
      {"tReal", 0.25, "0.25", nullptr},
      {"tReal", true, nullptr, "Failed to parse json value true to Real (tReal)"},
      {"tBool", true, "true", nullptr},
      {"tBool", 1, nullptr, "Failed to parse json value 1 to Bool (tBool)"},
      {"tDate", 1.5, "2", nullptr},
      {"tDate", -1.5, "-2", nullptr},
      {"tDate", huge, "9223372036854775807", nullptr},
      {"tDate", json::array(), nullptr, "Failed to parse json value [] to DateTime (tDate)"},
      {"undeclared", nullptr, nullptr,
       "Property undeclared not defined in Schema (attempted to use it for json value null)"},
  };
  // Keeps the new id beside its row. The pointers stay valid because the table is a fixed array
  // that outlives this vector.
  std::vector<std::pair<std::string, const Case*>> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + c.value.dump());
    const json payload = {{"type", "Typed"}, {c.name, c.value}};
    if (c.stored) {
      stored.emplace_back(create(payload), &c);
    } else {
      expect_failure(call("create_item", payload), 400, c.message);
    }
  }
  // One read of every stored item; the refused creates left nothing behind.
  const json items = search({{"type", "Typed"}});
  // Eight of the sixteen rows are stored. Equal sizes also rule out a refused create that left its
  // item behind.
  ASSERT_EQ(items.size(), stored.size());
  for (const auto& entry : stored) {
    const auto& [id, c] = entry;
    // The lambda reads entry.first because a structured binding such as id cannot be captured
    // before C++20.
    const auto found = std::find_if(items.begin(), items.end(),
                                    [&](const json& item) { return item["id"] == entry.first; });
    ASSERT_NE(found, items.end());
    // Compared as text, since as JSON values 3 and 3.0 are equal and the widening to Real would go
    // unnoticed.
    EXPECT_EQ((*found)[c->name].dump(), c->stored) << c->name << " <- " << c->value.dump();
  }
}

TEST_F(Items, FailedChangesLeaveTheDatabaseAsItWas) {
  declare("Kept", "keptName", "Text");
  const std::string id = create({{"type", "Kept"}, {"id", "kept-item-1"}, {"keptName", "a"}});
  // The snapshot includes dateServerModified, so a refused change that merely touched the item
  // would show as well.
  const json before = get(id);

  struct Case {
    const char* endpoint;
    json payload;
    long status;
    std::string message;
  };
  // The rows cover an unknown property, a wrong kind of value, badly typed base columns, a
  // reserved name, unknown ids and an id of five characters, one short of the least allowed.
  const Case cases[] = {
      // keptName sorts before zz, so its new value is written before zz is refused.
      {"update_item",
       {{"id", id}, {"keptName", "b"}, {"zz", 1}},
       400,
       "Property zz not defined in Schema (attempted to use it for json value 1)"},
      {"update_item",
       {{"id", id}, {"keptName", json{{"a", 1}}}},
       400,
       "Failed to parse json value {\"a\":1} to Text (keptName)"},
      {"update_item",
       {{"id", id}, {"dateModified", "7"}},
       400,
       "Cannot parse dateModified \"7\" to i64"},
      {"update_item",
       {{"id", id}, {"deleted", "yes"}},
       400,
       "Failed to parse deleted \"yes\" to bool"},
      {"update_item", {{"id", id}, {"rowid", 1}}, 400, "Blocklisted item property rowid"},
      {"update_item", {{"id", "no-such-item"}}, 404, "Item with id no-such-item not found"},
      {"delete_item", "no-such-item", 404, "Item with id no-such-item not found"},
      {"create_item",
       {{"type", "Kept"}, {"id", "abcde"}},
       400,
       "Item id 'abcde' does not satisfy the format ^[a-zA-Z0-9_-]{6,36}$ (use 32 random hex "
       "characters if in doubt on item id creation)"},
      {"create_item",
       {{"type", "Kept"}, {"keptName", "c"}, {"zz", 1}},
       400,
       "Property zz not defined in Schema (attempted to use it for json value 1)"},
  };
  for (const auto& c : cases) expect_failure(call(c.endpoint, c.payload), c.status, c.message);
  // Checked once after the whole table, because a change left by any row would still be visible
  // here.
  EXPECT_EQ(get(id), before);
  // An id already taken fails inside the insert, after the id rule.
  const HttpResponse taken = call("create_item", {{"type", "Kept"}, {"id", id}, {"keptName", "d"}});
  EXPECT_EQ(taken.status, 500);
  EXPECT_THAT(taken.body, ::testing::EndsWith("Failed to execute insert_item with parameters"));
  // Searching by type finds what get(id) cannot: an item left behind by one of the refused
  // creates.
  const json kept = search({{"type", "Kept"}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], before);

  // Delete only marks; twice is fine; an update brings the item back.
  EXPECT_EQ(call("delete_item", id).body, "{}");
  EXPECT_EQ(call("delete_item", id).status, 200);
  // A deleted item can still be read by its id and keeps its properties.
  EXPECT_EQ(get(id)["deleted"], true);
  EXPECT_EQ(get(id)["keptName"], "a");
  // Setting deleted to false restores the item, and a null value removes the property altogether
  // instead of storing a null.
  EXPECT_EQ(call("update_item", {{"id", id}, {"deleted", false}, {"keptName", nullptr}}).body,
            "{}");
  EXPECT_EQ(get(id)["deleted"], false);
  EXPECT_FALSE(get(id).contains("keptName"));
}

// Two devices edit one item: a write that names the dateServerModified its device read is made
// only while the item still holds it; otherwise it changes nothing, nor does the rest of its bulk.
// A value in a failure is the owner's data: its answer and its log line show the first 64
// characters of it and mark the cut, however long it was; names are shown whole.
TEST_F(Items, FailuresShowAtMostSixtyFourCharactersOfAValue) {
  declare("Cut", "cutText", "Text");
  // Created directly and not through declare, which drops the id that the last row of the table
  // needs.
  const std::string schema_item = create({{"type", "ItemPropertySchema"},
                                          {"itemType", "Cut"},
                                          {"propertyName", "cutOther"},
                                          {"valueType", "Text"}});
  const std::string item = create({{"type", "Cut"}});
  // Large enough that an uncut copy would be plain to see, yet below the 5242880 bytes at which a
  // request is turned away before it reaches a handler.
  const std::string big(4'000'000, 'a');
  const std::string shown = std::string(64, 'a') + "\u2026";
  // A JSON text: its opening quote is one of the 64.
  const std::string shown_json = "\"" + std::string(63, 'a') + "\u2026";
  struct Case {
    const char* endpoint;
    json payload;
    std::string message;
  };
  // In the array row the bracket is one of the 64 characters too. shown_json is a quote, 63
  // letters and a three-byte ellipsis, 67 bytes; dropping four leaves the quote and 62 letters,
  // which make 64 with the bracket. The last row quotes a plain text and no JSON, so it uses the
  // form without a quote.
  const Case cases[] = {
      {"create_item",
       {{"type", "Cut"}, {"zz", big}},
       "Property zz not defined in Schema (attempted to use it for json value " + shown_json + ")"},
      {"create_item",
       {{"type", "Cut"}, {"cutText", json::array({big})}},
       "Failed to parse json value [" + shown_json.substr(0, shown_json.size() - 4) +
           "\u2026 to Text (cutText)"},
      {"update_item",
       {{"id", item}, {"dateModified", big}},
       "Cannot parse dateModified " + shown_json + " to i64"},
      {"update_item",
       {{"id", item}, {"deleted", big}},
       "Failed to parse deleted " + shown_json + " to bool"},
      {"update_item",
       {{"id", schema_item}, {"valueType", big}},
       "Failed to parse " + shown + " into quarn::schema::SchemaPropertyType"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_failure(call(c.endpoint, c.payload), 400, c.message);
    // The log line repeats the message of the answer, so the cut must be made before either is
    // written.
    EXPECT_TRUE(server_->wait_for_log("Returning HTTP failure 400 Bad Request: " + c.message));
  }
  // The schema trigger's message renders the whole item, each value cut.
  const HttpResponse declared = call("create_item", {{"type", "ItemPropertySchema"},
                                                     {"itemType", "Cut"},
                                                     {"propertyName", "cutThird"},
                                                     {"valueType", big}});
  EXPECT_EQ(declared.status, 400);
  EXPECT_THAT(declared.body, HasSubstr("unknown variant `" + shown + "`"));
  // Here the cut counts the rendered form: String(" takes 8 characters, which leaves 56 of the
  // value.
  EXPECT_THAT(declared.body,
              HasSubstr("\"valueType\": String(\"" + std::string(56, 'a') + "\u2026"));
  // A bound far below the size of the value catches an uncut copy anywhere else in the message.
  EXPECT_LT(declared.body.size(), 1000u);
  // A run of 64 letters is allowed and one of 65 is not, wherever it stands in the log, which
  // holds the lines of the whole suite so far.
  EXPECT_THAT(server_->log(), Not(HasSubstr(std::string(65, 'a'))));
}

TEST_F(Items, ConditionalWritesNeedTheDateServerModifiedTheyRead) {
  declare("Edited", "editedText", "Text");
  // The payload for the edited item, the _ifDateServerModified sent and a second item.
  using Payload = json (*)(const std::string& id, const json& seen, const std::string& other);
  // These lambdas capture nothing, so they convert to plain function pointers and the table below
  // can hold them.
  const Payload update = [](const std::string& id, const json& seen, const std::string&) {
    return json{{"id", id}, {"editedText", "mine"}, {"_ifDateServerModified", seen}};
  };
  const Payload remove = [](const std::string& id, const json& seen, const std::string&) {
    return json{{"id", id}, {"_ifDateServerModified", seen}};
  };
  // A bare id carries no condition, so this delete goes through whatever has happened to the item
  // meanwhile.
  const Payload remove_by_id = [](const std::string& id, const json&, const std::string&) {
    return json(id);
  };
  // The unconditional change to the other item comes first, so when the condition on the second
  // fails, an untouched first item shows that the whole bulk was undone.
  const Payload bulk_update = [](const std::string& id, const json& seen,
                                 const std::string& other) {
    return json{
        {"updateItems",
         json::array({json{{"id", other}, {"editedText", "mine"}},
                      json{{"id", id}, {"editedText", "mine"}, {"_ifDateServerModified", seen}}})}};
  };
  // deleteItems takes bare ids and objects with a condition side by side. The other item is both
  // updated and deleted here, so a refusal has two changes to undo.
  const Payload bulk_delete = [](const std::string& id, const json& seen,
                                 const std::string& other) {
    return json{
        {"updateItems", json::array({json{{"id", other}, {"editedText", "mine"}}})},
        {"deleteItems", json::array({other, json{{"id", id}, {"_ifDateServerModified", seen}}})}};
  };
  struct Case {
    const char* what;
    const char* endpoint;
    Payload payload;
    bool changed_first;         // another device updates the item between the read and the write
    std::optional<json> given;  // sent instead of the dateServerModified read
    bool missing;               // the payload names an id no item has
    long status;
    const char* message;  // the failure, with {id} and {seen} for the id and the value sent
  };
  // fmt fills in the placeholders once the row has run, as the ids and times are not known before.
  const char* const kChanged = "Item {id} was changed since {seen}";
  const char* const kMissing = "Item with id {id} not found";
  const char* const kNotAnInteger =
      "_ifDateServerModified must be an integer (milliseconds, signed 64-bit), not {seen}";
  // An empty given means that the value read is sent, while json(nullptr) sends an actual null,
  // which is refused like a text or a fraction. In the rows for an id no item has, the answer is
  // 404 although a condition is sent: existence is settled before the comparison.
  const Case cases[] = {
      {"update as read", "update_item", update, false, {}, false, 200, ""},
      {"update changed first", "update_item", update, true, {}, false, 409, kChanged},
      {"update, a text", "update_item", update, false, json("1"), false, 400, kNotAnInteger},
      {"update of no item", "update_item", update, true, {}, true, 404, kMissing},
      {"delete by id alone", "delete_item", remove_by_id, true, {}, false, 200, ""},
      {"delete as read", "delete_item", remove, false, {}, false, 200, ""},
      {"delete changed first", "delete_item", remove, true, {}, false, 409, kChanged},
      {"delete, null", "delete_item", remove, false, json(nullptr), false, 400, kNotAnInteger},
      {"delete of no item", "delete_item", remove, true, {}, true, 404, kMissing},
      {"bulk update as read", "bulk", bulk_update, false, {}, false, 200, ""},
      {"bulk delete as read", "bulk", bulk_delete, false, {}, false, 200, ""},
      {"bulk update changed first", "bulk", bulk_update, true, {}, false, 409, kChanged},
      {"bulk delete changed first", "bulk", bulk_delete, true, {}, false, 409, kChanged},
      {"bulk delete, a fraction", "bulk", bulk_delete, false, json(1.5), false, 400, kNotAnInteger},
      {"bulk delete of no item", "bulk", bulk_delete, true, {}, true, 404, kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets two fresh items, so the rows do not depend on what an earlier one changed or
    // deleted.
    const std::string id = create({{"type", "Edited"}, {"editedText", "old"}});
    const std::string other = create({{"type", "Edited"}, {"editedText", "old"}});
    // Read before the other device writes below, which is what makes the value stale in the rows
    // that are changed first.
    const json seen = c.given ? *c.given : get(id)["dateServerModified"];
    if (c.changed_first) {
      ASSERT_EQ(call("update_item", {{"id", id}, {"editedText", "theirs"}}).status, 200);
    }
    // Taken after the other device's write, so that equality later on means nothing has changed
    // since then, and "theirs" is still in place.
    const json before = get(id);
    const json other_before = get(other);
    const std::string target = c.missing ? "no-such-item" : id;
    const json payload = c.payload(target, seen, other);
    const HttpResponse response = call(c.endpoint, payload);
    if (c.status != 200) {
      // The sent value appears as JSON text, so the string "1" is shown with its quotes and null
      // as null.
      expect_failure(response, c.status,
                     fmt::format(fmt::runtime(c.message), fmt::arg("id", target),
                                 fmt::arg("seen", seen.dump())));
      // The real item is compared even when the payload named an id that no item has, to show that
      // the failed request did not reach it either.
      EXPECT_EQ(get(id), before);
      EXPECT_EQ(get(other), other_before);
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body;
    const json after = get(id);
    // One check serves both kinds of row: an update leaves the new text, a delete leaves the mark.
    EXPECT_TRUE(after["editedText"] == "mine" || after["deleted"] == true) << after;
    // Strictly greater: with an equal value, a device that had read the item earlier would still
    // meet the condition and overwrite this change.
    EXPECT_GT(after["dateServerModified"], before["dateServerModified"]);
    // The answer depends on whether a condition was sent. Without one it is an empty object; with
    // one it gives the new dateServerModified, which the device can name in its next write without
    // reading the item again.
    if (payload.dump().find("_ifDateServerModified") == std::string::npos) {
      EXPECT_EQ(response.body, "{}");
    } else {
      EXPECT_EQ(json::parse(response.body),
                json({{"dateServerModified", after["dateServerModified"]}}));
    }
    // endpoint is a char pointer, so one side has to be a std::string for the texts to be compared
    // and not the addresses.
    if (c.endpoint == std::string("bulk")) {
      // In the delete rows the other item is deleted as well, but it keeps the text that the same
      // bulk wrote first.
      EXPECT_EQ(get(other)["editedText"], "mine");
    }
  }
}

TEST_F(Items, SchemaItemsReplaceEarlierDeclarations) {
  declare("Replaced", "replacedAge", "Text");
  // An item stored under the first declaration must not stop the property from being declared anew
  // with another type.
  create({{"type", "Replaced"}, {"replacedAge", "old"}});
  declare("Replaced", "replacedAge", "Integer");

  // Replacing means that the earlier declaration item is gone: a second one of the same name would
  // make the count 2.
  const json declarations = search({{"type", "ItemPropertySchema"}});
  EXPECT_EQ(std::count_if(declarations.begin(), declarations.end(),
                          [](const json& d) { return d["propertyName"] == "replacedAge"; }),
            1);
  create({{"type", "Replaced"}, {"replacedAge", 5}});
  expect_failure(call("create_item", {{"type", "Replaced"}, {"replacedAge", "x"}}), 400,
                 "Failed to parse json value \"x\" to Integer (replacedAge)");

  // Requests must spell the type name exactly; nothing is replaced when they do not.
  const HttpResponse lower = call("create_item", {{"type", "ItemPropertySchema"},
                                                  {"itemType", "Replaced"},
                                                  {"propertyName", "replacedAge"},
                                                  {"valueType", "text"}});
  EXPECT_EQ(lower.status, 400);
  EXPECT_THAT(lower.body, StartsWith("Failure: JSON formatting error "));
  // An Integer value is still taken, so the refused declaration did not replace the one in force.
  create({{"type", "Replaced"}, {"replacedAge", 6}});
}

// update_item runs no trigger; a value type that the schema query cannot read would otherwise
// make every later request of the owner fail.
TEST_F(Items, UpdateCannotLockTheOwnerOutThroughASchemaItem) {
  // The id is kept because the updates below aim at the declaration itself.
  const std::string declaration = create({{"type", "ItemPropertySchema"},
                                          {"itemType", "Guarded"},
                                          {"propertyName", "guardedNote"},
                                          {"valueType", "Text"}});
  expect_failure(call("update_item", {{"id", declaration}, {"valueType", "date"}}), 400,
                 "Failed to parse date into quarn::schema::SchemaPropertyType");
  // This create has to read the schema, so it fails if the refused value reached the database.
  create({{"type", "Guarded"}, {"guardedNote", "still works"}});
  // An update accepts the type name in another case, whereas creating a declaration with "text" is
  // refused. The create after it shows that the stored "TEXT" can be read.
  EXPECT_EQ(call("update_item", {{"id", declaration}, {"valueType", "TEXT"}}).status, 200);
  create({{"type", "Guarded"}, {"guardedNote", "still works"}});
}

// A value type the schema query cannot read, written into the file by other means, fails every
// request of that owner that reads the schema, and only that owner.
TEST_F(Items, UnreadableValueTypeInTheFileFailsTheOwnersRequests) {
  // An owner of its own, because the damage stays in its file and would fail every later test that
  // used the shared owner.
  const std::string owner = "a1b2";
  // This first request creates the database file and its tables, which the direct access below
  // needs.
  ASSERT_EQ(
      post(*server_, "/v3/" + owner + "/create_item", envelope({{"type", "Note"}}).dump()).status,
      200);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((server_->workdir() / "data/db" / (owner + ".db3")).c_str(), &db),
            SQLITE_OK);
  // The database is encrypted, so the key has to be set before anything else touches the file. It
  // is passed as a blob literal, two hex digits for each character of the key text: an "a" becomes
  // 61.
  std::string statement = "PRAGMA key = \"x'";
  for (const char c : std::string(kTestKey)) statement += fmt::format("{:02x}", c);
  // Properties live in a table apart from the items and refer to them by rowid, so the item row
  // comes first and its rowid is then looked up by id. The type is written as "Date", while the
  // failure below names "date": it is lowered when read.
  statement +=
      "'\"; INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted) "
      "VALUES ('broken-declaration', 'ItemPropertySchema', 0, 0, 0, 0); "
      "INSERT INTO strings SELECT rowid, 'propertyName', 'noteDate' FROM items "
      "WHERE id = 'broken-declaration'; "
      "INSERT INTO strings SELECT rowid, 'valueType', 'Date' FROM items "
      "WHERE id = 'broken-declaration';";
  ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  // Closed before the next request, so that this connection cannot hold a lock while the server
  // uses the file.
  sqlite3_close(db);

  // The failure does not depend on the payload: even get_item for an id that does not exist fails,
  // because the schema is read first.
  for (const char* endpoint : {"get_item", "search", "create_item"}) {
    const json payload = endpoint == std::string("get_item") ? json("x") : json{{"type", "Note"}};
    const HttpResponse response =
        post(*server_, "/v3/" + owner + "/" + endpoint, envelope(payload).dump());
    expect_failure(response, 500, "Failed to parse date into quarn::schema::SchemaPropertyType");
  }
  create({{"type", "Note"}});  // other owners are untouched
}

TEST_F(Items, ItemJsonTextListsMembersInByteOrder) {
  declare("Ordered", "Zeta", "Text");
  declare("Ordered", "orderedName", "Text");
  const std::string id = create({{"type", "Ordered"},
                                 {"id", "ordered-1"},
                                 {"orderedName", "n"},
                                 {"Zeta", "z"},
                                 {"dateCreated", 5},
                                 {"dateModified", 6}});
  const HttpResponse response = call("get_item", id);
  ASSERT_EQ(response.status, 200);
  // The server sets dateServerModified, so its value is taken from the answer itself; the two
  // dates sent by the client must come back as given.
  const json item = json::parse(response.body)[0];
  // Compared as text because parsing would lose the order. "Zeta" comes before "dateCreated", as
  // upper-case letters have lower byte values than lower-case ones.
  EXPECT_EQ(response.body,
            "[{\"Zeta\":\"z\",\"dateCreated\":5,\"dateModified\":6,\"dateServerModified\":" +
                item["dateServerModified"].dump() +
                ",\"deleted\":false,\"id\":\"ordered-1\",\"orderedName\":\"n\",\"type\":"
                "\"Ordered\"}]");
  EXPECT_EQ(call("get_item", "no-such-item").body, "[]");
}

TEST_F(Items, SearchByBaseColumns) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(create({{"type", "Searched"}}));
    // Gives each item a different millisecond, without which the order by time checked below would
    // not be settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_EQ(call("delete_item", ids[1]).status, 200);  // now the most recently changed

  const auto ids_of = [](const json& items) {
    std::vector<std::string> found;
    for (const auto& item : items) found.push_back(item["id"]);
    return found;
  };
  // Deleted items are included unless the search excludes them, and the order is ascending by the
  // last change on the server, so the deleted item has moved to the end.
  EXPECT_EQ(ids_of(search({{"type", "Searched"}})),
            (std::vector<std::string>{ids[0], ids[2], ids[1]}));
  EXPECT_EQ(ids_of(search({{"type", "Searched"}, {"deleted", false}})),
            (std::vector<std::string>{ids[0], ids[2]}));
  EXPECT_EQ(ids_of(search({{"type", "Searched"}, {"_sortOrder", "Desc"}, {"_limit", 1}})),
            (std::vector<std::string>{ids[1]}));
  EXPECT_EQ(search({{"type", "Searched"}, {"_limit", 0}}).size(), 0u);
  // A null type sets no condition; taken literally, it would match no item that has a type.
  EXPECT_EQ(ids_of(search({{"id", ids[2]}, {"type", nullptr}})),
            (std::vector<std::string>{ids[2]}));
  const json first = get(ids[0]);
  // The two bounds contradict each other, so nothing may match. If the upper one were ignored, the
  // item itself would be found.
  const auto at = first["dateServerModified"].get<std::int64_t>();
  EXPECT_EQ(
      search({{"type", "Searched"}, {"dateServerModified>=", at}, {"dateServerModified<", at}})
          .size(),
      0u);

  expect_failure(call("search", {{"type", "Searched"}, {"name", "x"}}), 400,
                 "Cannot search by non-base properties: [\"name\"]. In the future we will allow "
                 "searching for other properties. See HTTP_API.md for details.");
  // These payloads get a 404, unlike the 400 above for a property that cannot be searched. The
  // sort order has to be spelled with a capital, and the limit has to be a whole number that is
  // not negative.
  for (const json& refused :
       {json{{"_sortOrder", "desc"}}, json{{"_limit", -1}}, json{{"_limit", 1.5}}}) {
    EXPECT_EQ(call("search", refused).status, 404) << refused.dump();
  }
}

// Property conditions, pages, counts and full-text queries over HTTP, with the answers apps see.
TEST_F(Items, SearchByPropertiesAndWords) {
  declare("Memo", "title", "Text");
  declare("Memo", "body", "Text");
  declare("Memo", "stars", "Integer");
  const std::string dentist = create({{"type", "Memo"},
                                      {"title", "Tuesday"},
                                      {"body", "call the dentist about the crown"},
                                      {"stars", 3}});
  const std::string travel =
      create({{"type", "Memo"}, {"title", "Travel"}, {"body", "book the train"}, {"stars", 5}});
  // Has no body, which is what the exists condition below looks for.
  create({{"type", "Memo"}, {"title", "Groceries"}, {"stars", 1}});

  const auto ids_of = [](const json& items) {
    std::vector<std::string> found;
    for (const auto& item : items) found.push_back(item["id"]);
    return found;
  };
  EXPECT_EQ(ids_of(search({{"type", "Memo"}, {"where", {{"stars", {{"gte", 3}}}}}})),
            (std::vector<std::string>{dentist, travel}));
  // With count the answer is an object holding the number, not an array of items; only Groceries
  // lacks a body.
  EXPECT_EQ(search({{"type", "Memo"}, {"where", {{"body", {{"exists", false}}}}}, {"count", true}}),
            json({{"count", 1}}));
  // Sending _after, even empty, asks for pages, and the answer becomes an object with the items
  // and the position to go on from. By stars the order is 1, 3, 5, so the first page holds two
  // items and the second only Travel.
  const json page =
      search({{"type", "Memo"}, {"_orderBy", "stars"}, {"_limit", 2}, {"_after", ""}});
  ASSERT_EQ(page["items"].size(), 2u);
  const json rest =
      search({{"type", "Memo"}, {"_orderBy", "stars"}, {"_limit", 2}, {"_after", page["_after"]}});
  EXPECT_EQ(ids_of(rest["items"]), (std::vector<std::string>{travel}));
  // A null position marks the last page.
  EXPECT_TRUE(rest["_after"].is_null());
  expect_failure(call("search", {{"where", {{"nick", "x"}}}}), 400,
                 "Property nick not defined in Schema");

  // Relies on no other test of the suite choosing properties for this owner, as the choice stays
  // in the database.
  expect_failure(call("search", {{"text", "dentist"}}), 400,
                 "No property is chosen for full-text search");
  const HttpResponse chosen = call("full_text_properties", {{"properties", {"body", "title"}}});
  EXPECT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(json::parse(chosen.body), json({{"properties", {"body", "title"}}}));
  // Words match regardless of case, and the snippet sets the matching word in brackets as it is
  // spelled in the item.
  const json found = search({{"text", "DENTIST"}, {"snippet", true}});
  ASSERT_EQ(ids_of(found), (std::vector<std::string>{dentist}));
  EXPECT_THAT(found[0]["_snippet"].get<std::string>(), HasSubstr("[dentist]"));
  // The query alone matches both items, Travel by prefix and the dentist note by "crown"; the
  // condition on the stars then leaves one.
  EXPECT_EQ(ids_of(search({{"text", "trav* OR crown"}, {"where", {{"stars", 5}}}})),
            (std::vector<std::string>{travel}));
  const HttpResponse malformed = call("search", {{"text", "\"unclosed"}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_THAT(malformed.body, HasSubstr("Invalid full-text query: "));
  // The failure explains the query without showing the SQL statement that ran it.
  EXPECT_THAT(malformed.body, Not(HasSubstr("SELECT")));
  EXPECT_EQ(call("update_item", {{"id", dentist}, {"body", "the crown is fixed"}}).status, 200);
  // The update replaced the only text with that word, so the index has to follow changes made
  // after the properties were chosen.
  EXPECT_EQ(search({{"text", "dentist"}}).size(), 0u);
}

TEST_F(Items, ConcurrentCreatesOnOneOwnerAllSucceed) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  std::vector<std::thread> threads;
  // Each thread appends to a vector of its own, and the outer one has its full size before the
  // first thread starts, so no lock is needed.
  std::vector<std::vector<HttpResponse>> responses(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([t, &responses] {
      for (int i = 0; i < kPerThread; ++i) {
        responses[t].push_back(call("create_item", {{"type", "Concurrent"}}));
      }
    });
  }
  // The responses are read only after every thread has ended.
  for (auto& thread : threads) thread.join();
  for (const auto& per_thread : responses) {
    for (const auto& response : per_thread) EXPECT_EQ(response.status, 200) << response.body;
  }
  // 8 * 4 = 32 items must be there, so a create that was answered with 200 but lost would show.
  EXPECT_EQ(search({{"type", "Concurrent"}}).size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace quarn::test
