/*
 * Runs the item store against a real keyed database, from typing and creation to the change feed
 * and search. The base fixture declares one Person property of each value type and works through
 * create and get; rows the item store would refuse are put in with the sql functions. Everything
 * runs in one open transaction at a time. Tests commit when the next step needs a later change
 * time or a state to return to, and roll back to see what a failure leaves. The change feed and
 * search fixtures build on the same declarations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error.hpp"
#include "item_store/bulk.hpp"
#include "item_store/changes.hpp"
#include "item_store/edges.hpp"
#include "item_store/item_json.hpp"
#include "item_store/items.hpp"
#include "item_store/properties.hpp"
#include "item_store/search.hpp"
#include "item_store_fixture.hpp"
#include "log.hpp"
#include "log_capture.hpp"
#include "sql/schema.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {
namespace {

using property_types::SchemaPropertyType;
using sql::ItemBase;
using test::ItemStoreTest;

using test::failure;
using ::testing::HasSubstr;
using ::testing::Not;

class InternalApiTest : public ItemStoreTest {
 protected:
  void SetUp() override {
    ItemStoreTest::SetUp();
    declare("Person", "name", "Text");
    declare("Person", "count", "Integer");
    declare("Person", "ratio", "Real");
    declare("Person", "flag", "Bool");
    declare("Person", "when", "DateTime");
    // Has to follow the declarations. A test that declares more reads the map again before it
    // writes the new names.
    schema_ = sql::get_schema(tx());
  }

  std::string create(Json fields = Json::object(), std::string type = "Person") {
    CreateItem item;
    item._type = std::move(type);
    item.fields = fields.get<JsonObject>();
    // The id is a member of the request and not a property, so it is moved out of the fields; left
    // there it would be handled as a property name.
    if (auto id = item.fields.find("id"); id != item.fields.end()) {
      item.id = id->second.get<std::string>();
      item.fields.erase(id);
    }
    return create_item_tx(tx(), schema_, std::move(item));
  }
  // An unknown id gives a null Json instead of an error.
  Json get(const std::string& id) {
    auto items = get_item_tx(tx(), schema_, id);
    return items.empty() ? Json() : items.front();
  }
  // Dereferences without a check, so call it only for an item that exists.
  std::int64_t rowid_of(const std::string& id) { return *sql::get_item_rowid(tx(), id); }

  property_types::SchemaMap schema_;
};

// ---------------------------------------------------------------------------------- typing

TEST_F(InternalApiTest, WriteConversionByJsonKindAndDeclaredType) {
  struct Case {
    const char* name;
    Json value;
    const char* stored;  // the member as read back, dumped; nullptr when refused
    const char* message;
  };
  // Too large for a signed 64-bit integer, and treated in three ways below: Integer refuses it,
  // Real rounds it and DateTime stops at the largest value.
  const Json huge = std::numeric_limits<std::uint64_t>::max();
  // Integer refuses 1.0 although it is whole, while Real takes 3 and gives back 3.0. DateTime
  // rounds halves away from zero (1.5 to 2, -1.5 to -2, 2.5 to 3) and clamps what lies outside the
  // range.
  const Case cases[] = {
      {"name", "x", "\"x\"", nullptr},
      {"name", true, nullptr, "Failed to parse json value true to Text (name)"},
      {"name", 5, nullptr, "Failed to parse json value 5 to Text (name)"},
      {"name", Json::array({1}), nullptr, "Failed to parse json value [1] to Text (name)"},
      {"name", Json{{"a", 1}}, nullptr, "Failed to parse json value {\"a\":1} to Text (name)"},
      {"count", 5, "5", nullptr},
      {"count", -7, "-7", nullptr},
      {"count", 1.0, nullptr, "Failed to parse JSON number 1.0 to i64 (count)"},
      {"count", huge, nullptr, "Failed to parse JSON number 18446744073709551615 to i64 (count)"},
      {"count", "5", nullptr, "Failed to parse json value \"5\" to Integer (count)"},
      {"count", false, nullptr, "Failed to parse json value false to Integer (count)"},
      {"ratio", 3, "3.0", nullptr},
      {"ratio", 1.5, "1.5", nullptr},
      {"ratio", huge, "1.8446744073709552e+19", nullptr},
      {"ratio", "1", nullptr, "Failed to parse json value \"1\" to Real (ratio)"},
      {"flag", true, "true", nullptr},
      {"flag", false, "false", nullptr},
      {"flag", 1, nullptr, "Failed to parse json value 1 to Bool (flag)"},
      {"when", 5, "5", nullptr},
      {"when", 1.5, "2", nullptr},
      {"when", -1.5, "-2", nullptr},
      {"when", 2.5, "3", nullptr},
      {"when", huge, "9223372036854775807", nullptr},
      {"when", -1e300, "-9223372036854775808", nullptr},
      {"when", "2020", nullptr, "Failed to parse json value \"2020\" to DateTime (when)"},
      {"when", true, nullptr, "Failed to parse json value true to DateTime (when)"},
  };
  // One item serves all cases: an accepted value replaces the one stored before under the same
  // name.
  const auto rowid = rowid_of(create());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " <- " + c.value.dump());
    auto error = failure([&] { insert_property(tx(), schema_, rowid, c.name, c.value); });
    if (c.stored) {
      ASSERT_FALSE(error) << error->msg;
      // Compared as text because Json equality treats 3 and 3.0 as the same number.
      EXPECT_EQ(get_item_properties(tx(), schema_, rowid)[c.name].dump(), c.stored);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->status, 400);
      EXPECT_EQ(error->msg, c.message);
    }
  }
}

TEST_F(InternalApiTest, ValuesLandInTheirTypesTable) {
  // ratio is given as an integer on purpose, to show that the declared type and not the JSON kind
  // picks the table.
  const auto rowid = rowid_of(create({{"ratio", 3}, {"flag", true}, {"when", 9}, {"name", "n"}}));
  const auto in = [&](const char* table, const char* name) {
    return count(
        fmt::format("SELECT count(*) FROM {} WHERE item = {} AND name = '{}'", table, rowid, name));
  };
  EXPECT_EQ(in("reals", "ratio"), 1);
  EXPECT_EQ(in("integers", "flag"), 1);
  // A Bool is kept as the integer 1, so only its declaration tells it from a number.
  EXPECT_EQ(
      count(fmt::format("SELECT value FROM integers WHERE item = {} AND name = 'flag'", rowid)), 1);
  EXPECT_EQ(in("integers", "when"), 1);
  EXPECT_EQ(in("strings", "name"), 1);
}

TEST_F(InternalApiTest, DateTimeFromFloatWarnsOncePerValue) {
  test::LogCapture capture("quarn::internal_api");
  const auto rowid = rowid_of(create());
  insert_property(tx(), schema_, rowid, "when", 1.5);
  EXPECT_EQ(capture.count_containing("Using float-to-integer conversion property when, value 1.5. "
                                     "This might not be supported in the future, please use a "
                                     "compatible DateTime format "),
            1u);
  // A whole number needs no conversion, so the count of warnings stays at one.
  insert_property(tx(), schema_, rowid, "when", 15);
  EXPECT_EQ(capture.count_containing("float-to-integer"), 1u);
  // NaN has no nearest integer and is not caught by range comparisons, so its result is pinned
  // here.
  EXPECT_EQ(saturating_round(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST_F(InternalApiTest, NullRemovesAndUndeclaredNamesFail) {
  const auto rowid = rowid_of(create({{"name", "x"}, {"count", 3}}));
  insert_property(tx(), schema_, rowid, "name", nullptr);
  insert_property(tx(), schema_, rowid, "count", nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM strings WHERE name = 'name'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM integers WHERE name = 'count'"), 0);

  // Null would have nothing to remove here, yet the undeclared name is still an error: the name is
  // looked up first.
  auto error = failure([&] { insert_property(tx(), schema_, rowid, "zz", nullptr); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->msg,
            "Property zz not defined in Schema (attempted to use it for json value null)");
}

TEST_F(InternalApiTest, FailedWriteRemovedTheOldValueOnlyUntilRollback) {
  const auto id = create({{"name", "kept"}});
  // Gives the rollback below a state to return to that still holds the old name.
  commit();
  const auto rowid = rowid_of(id);
  EXPECT_TRUE(failure([&] { insert_property(tx(), schema_, rowid, "name", Json{{"a", 1}}); }));
  // The old value is removed before the new one is found unsuitable, so a failed write leaves the
  // property gone. Whoever catches the error must roll back and not commit.
  EXPECT_FALSE(get(id).contains("name"));
  rollback();
  EXPECT_EQ(get(id)["name"], "kept");
}

TEST_F(InternalApiTest, ReadConversionIgnoresRowsTheSchemaDoesNotAdmit) {
  test::LogCapture capture("quarn::internal_api");
  const auto rowid = rowid_of(create());
  // A Bool row of 2 is neither 0 nor 1. It is still shown, as false, and is not dropped like the
  // three rows after it.
  sql::insert_integer(tx(), rowid, "flag", 2);
  sql::insert_string(tx(), rowid, "count", "text in the wrong table");
  sql::insert_string(tx(), rowid, "undeclared", "u");
  // 5000 characters, of which the log line may show only the first 64.
  sql::insert_string(tx(), rowid, "long", std::string(5000, 'v'));
  sql::insert_real(tx(), rowid, "ratio", 2.0);
  const Json properties = get_item_properties(tx(), schema_, rowid);
  // Of five rows two are left: the text under an Integer name and both undeclared names are
  // skipped, and the read still succeeds.
  EXPECT_EQ(properties.dump(), R"({"flag":false,"ratio":2.0})");
  EXPECT_EQ(capture.count_containing("Ignoring item property count: text in the wrong table "
                                     "which according to Schema should be a Some(Integer)"),
            1u);
  EXPECT_EQ(capture.count_containing(
                "Ignoring item property undeclared: u which according to Schema should be a None"),
            1u);
  // A stored value is owner data: the line points at it and does not repeat it.
  EXPECT_EQ(capture.count_containing("Ignoring item property long: " + std::string(64, 'v') +
                                     "… which according to Schema should be a None"),
            1u);
}

// ----------------------------------------------------------------------------- the schema map

TEST_F(ItemStoreTest, FreshSchemaHasTheEightSeededTextDeclarations) {
  const auto map = sql::get_schema(tx());
  // Together with the eight names below this shows that there is no further declaration.
  EXPECT_EQ(map.size(), 8u);
  for (const char* name : {"itemType", "propertyName", "valueType", "container", "targetItemId",
                           "sha256", "key", "nonce"}) {
    ASSERT_TRUE(map.contains(name)) << name;
    EXPECT_EQ(map.at(name), SchemaPropertyType::Text) << name;
  }
}

TEST_F(ItemStoreTest, SchemaValueTypesReadInAnyCaseAndAnUnreadableOneFailsTheLoad) {
  declare("A", "first", "DateTime");
  declare("A", "second", "datetime");
  declare("A", "third", "DATETIME");
  const auto map = sql::get_schema(tx());
  // The three spellings give one type, so case does not matter when a stored type name is read.
  for (const char* name : {"first", "second", "third"}) {
    EXPECT_EQ(map.at(name), SchemaPropertyType::DateTime);
  }
  // One unreadable declaration makes the whole map fail to load, the valid ones included. The
  // status is 500 because the fault lies in stored data, and the message shows the name in lower
  // case.
  declare("A", "broken", "Date");
  auto error = failure([&] { sql::get_schema(tx()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->msg, "Failed to parse date into quarn::schema::SchemaPropertyType");
}

// ---------------------------------------------------------------------------------- create

TEST_F(InternalApiTest, CreateWithOnlyATypeGivesAFreshIdAndEqualDates) {
  const auto id = create();
  // A generated id is 32 lower-case hex digits.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const Json item = get(id);
  const auto now = item["dateServerModified"].get<std::int64_t>();
  // One time fills all three dates, so they must be equal to the millisecond. Comparing the whole
  // text also shows that no other member is present.
  EXPECT_EQ(item.dump(), fmt::format(R"({{"dateCreated":{0},"dateModified":{0},)"
                                     R"("dateServerModified":{0},"deleted":false,"id":"{1}",)"
                                     R"("type":"Person"}})",
                                     now, id));
  EXPECT_NE(create(), id);
}

TEST_F(InternalApiTest, CreateFailures) {
  auto error = failure([&] { create({{"id", "abcde"}}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  // rfind with position 0 looks only at the start, so this tests the beginning of the message and
  // leaves the rest open.
  EXPECT_EQ(error->msg.rfind("Item id 'abcde' does not satisfy the format", 0), 0u);

  create({{"id", "taken-id"}, {"name", "first"}});
  // A taken id is noticed by the failing insert and not by a check of the request, which is why
  // the status is 500 and not 400.
  error = failure([&] { create({{"id", "taken-id"}, {"name", "second"}}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 500);
  EXPECT_TRUE(error->msg.ends_with("Failed to execute insert_item with parameters")) << error->msg;
  // The refused creation must not have touched the item that already had the id.
  EXPECT_EQ(get("taken-id")["name"], "first");

  error = failure([&] { create({{"id", "undeclared"}, {"zz", 1}}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->msg, "Property zz not defined in Schema (attempted to use it for json value 1)");
}

TEST_F(InternalApiTest, CreateTakesGivenDatesAnyTypeAndSkipsNulls) {
  CreateItem item;
  // The type may be any text, even an empty one.
  item._type = "";
  item.id = "given-dates";
  item.date_created = 5;
  item.deleted = true;
  // A null in a creation stands for no value: the item is made without the property.
  item.fields = {{"name", nullptr}};
  create_item_tx(tx(), schema_, std::move(item));
  const Json stored = get("given-dates");
  EXPECT_EQ(stored["dateCreated"], 5);
  // Only dateCreated was given. The other two dates are filled with the change time, far above 5.
  EXPECT_GT(stored["dateServerModified"].get<std::int64_t>(), 5);
  EXPECT_EQ(stored["dateModified"], stored["dateServerModified"]);
  EXPECT_EQ(stored["type"], "");
  EXPECT_EQ(stored["deleted"], true);
  EXPECT_FALSE(stored.contains("name"));
}

// An edge comes back from its own item's creation with everything it had: id, dates, deleted
// flag, properties and ends. Ends anywhere else, or only some of them, are refused before anything
// is written; a missing end as create_edge refuses it.
TEST_F(InternalApiTest, AnEdgeItemCreatedWithItsEndsIsThatEdge) {
  // Both ends have to exist before an edge can name them.
  create({{"id", "edge-source"}});
  create({{"id", "edge-target"}});
  CreateItem edge{.id = "edge-own-item",
                  ._type = "Edge",
                  .date_created = 5,
                  .date_modified = 6,
                  .deleted = true,
                  .fields = {{"name", "weight"}},
                  .edge_source = "edge-source",
                  .edge_target = "edge-target",
                  .edge_name = "likes"};
  create_item_tx(tx(), schema_, std::move(edge));
  const Json own = get("edge-own-item");
  EXPECT_EQ(own["dateCreated"], 5);
  EXPECT_EQ(own["dateModified"], 6);
  EXPECT_EQ(own["deleted"], true);
  EXPECT_EQ(own["name"], "weight");
  // The ends are kept with the edge and are not shown as members of its item.
  EXPECT_FALSE(own.contains("_source"));
  // The listing still holds the edge although its item is marked deleted.
  const auto listed = get_edges(tx(), schema_, GetEdges{"edge-source", EdgeDirection::Outgoing});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].dump(), R"({"item":{"id":"edge-target"},"name":"likes"})");
  // Exactly one edge row has this item as its own, so creation made no second item for the edge.
  EXPECT_EQ(
      count("SELECT count(*) FROM edges WHERE self = " + std::to_string(rowid_of("edge-own-item"))),
      1);

  struct Case {
    const char* type;
    std::optional<std::string> source, target, name;
    int code;
    const char* message;
  };
  // Status 400 is for a request that is wrong in itself: ends on another type, or only some of the
  // three. Status 404 is for well-formed ends that name an item which does not exist.
  const Case cases[] = {
      {"Person", "edge-source", "edge-target", "x", 400,
       "Only an item of type Edge has ends (_source, _target and _name)"},
      {"Edge", "edge-source", std::nullopt, "x", 400,
       "An Edge item's ends are given together: _source, _target and _name"},
      {"Edge", "missing", "edge-target", "x", 404, "Edge source not found: missing"},
      {"Edge", "edge-source", "missing", "x", 404, "Edge target not found: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Ends the previous transaction, so that the count and the rollback below concern this case
    // alone.
    commit();
    const std::int64_t items = count("SELECT count(*) FROM items");
    CreateItem refused{
        ._type = c.type, .edge_source = c.source, .edge_target = c.target, .edge_name = c.name};
    const auto error = failure([&] { create_item_tx(tx(), schema_, std::move(refused)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->status, c.code);
    EXPECT_EQ(error->msg, c.message);
    rollback();
    EXPECT_EQ(count("SELECT count(*) FROM items"), items);
  }
}

// The step after a creation runs for every created item but a restored one.
TEST_F(InternalApiTest, ARestoredItemSkipsTheStepAfterItsCreation) {
  std::vector<std::string> stepped;
  // Records the ids it is called with, so the test sees exactly which creations were followed by
  // the step.
  const AfterCreate step = [&](std::int64_t, const std::string& id, const CreateItem&) {
    stepped.push_back(id);
  };
  // Both items have the same type, which leaves the restored flag as the only difference that
  // matters.
  Bulk bulk;
  bulk.create_items.push_back(CreateItem{.id = "created-anew", ._type = "StartPlugin"});
  bulk.create_items.push_back(
      CreateItem{.id = "restored-item", ._type = "StartPlugin", .restored = true});
  bulk_tx(tx(), schema_, std::move(bulk), step);
  EXPECT_THAT(stepped, ::testing::ElementsAre("created-anew"));
  // Only the step is skipped; the restored item itself is stored like any other.
  EXPECT_EQ(get("restored-item")["type"], "StartPlugin");
}

// ----------------------------------------------------------------------------- update, delete

TEST_F(InternalApiTest, UpdateSemantics) {
  const auto id = create({{"id", "updated-item"}, {"name", "a"}, {"count", 1}});
  // Small fixed dates make it plain which ones an update replaced: a real change time is far above
  // 3.
  tx().prepare("UPDATE items SET dateCreated = 1, dateModified = 2, dateServerModified = 3")
      .bind()
      .execute();

  // An update cannot change type or dateCreated. Both are passed over without an error, as the old
  // values below show.
  update_item_tx(tx(), schema_, id, {{"type", "Other"}, {"dateCreated", 9}});
  Json item = get(id);
  EXPECT_EQ(item["type"], "Person");
  EXPECT_EQ(item["dateCreated"], 1);
  EXPECT_GT(item["dateModified"].get<std::int64_t>(), 3);
  // When the caller gives no dateModified, both dates take the transaction's change time.
  EXPECT_EQ(item["dateModified"], item["dateServerModified"]);
  EXPECT_EQ(item["name"], "a");

  // dateModified is taken from the caller, but the given dateServerModified is replaced by the
  // store's own time. A null for deleted leaves the flag alone, while a null for a property
  // removes it.
  update_item_tx(tx(), schema_, id,
                 {{"dateModified", 7},
                  {"dateServerModified", 8},
                  {"deleted", nullptr},
                  {"name", nullptr},
                  {"count", 2}});
  item = get(id);
  EXPECT_EQ(item["dateModified"], 7);
  EXPECT_GT(item["dateServerModified"].get<std::int64_t>(), 8);
  EXPECT_EQ(item["deleted"], false);
  EXPECT_FALSE(item.contains("name"));
  EXPECT_EQ(item["count"], 2);

  update_item_tx(tx(), schema_, id, {{"deleted", true}});
  EXPECT_EQ(get(id)["deleted"], true);
  update_item_tx(tx(), schema_, id, {{"deleted", false}});
  EXPECT_EQ(get(id)["deleted"], false);
}

TEST_F(InternalApiTest, UpdateRefusalsWriteNothing) {
  const auto id = create({{"id", "refused-update"}, {"name", "a"}});
  // Fixed dates again: even a write that changed nothing but the dates would show up in the checks
  // below.
  tx().prepare("UPDATE items SET dateModified = 2, dateServerModified = 3").bind().execute();
  struct Case {
    std::string id;
    JsonObject fields;
    int code;
    std::string message;
  };
  // The first case and the one with _x pair the bad field with a valid new name, so anything
  // written before the check would turn "a" into "b".
  const Case cases[] = {
      {id, {{"dateModified", "7"}, {"name", "b"}}, 400, "Cannot parse dateModified \"7\" to i64"},
      {id, {{"dateModified", nullptr}}, 400, "Cannot parse dateModified null to i64"},
      {id, {{"dateModified", 1.5}}, 400, "Cannot parse dateModified 1.5 to i64"},
      {id, {{"deleted", "yes"}}, 400, "Failed to parse deleted \"yes\" to bool"},
      {id, {{"rowid", 1}}, 400, "Blocklisted item property rowid"},
      {id,
       {{"name", "b"}, {"_x", 1}},
       400,
       "Property name _x does not satisfy the format ^[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]$"},
      {"no-such-item", {{"name", "b"}}, 404, "Item with id no-such-item not found"},
  };
  for (const auto& c : cases) {
    // The table is const and update_item_tx takes the fields by move, so each case hands over a
    // copy.
    auto fields = c.fields;
    auto error = failure([&] { update_item_tx(tx(), schema_, c.id, std::move(fields)); });
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->status, c.code);
    EXPECT_EQ(error->msg, c.message);
    // Reads the existing item in every case, also after the update that named an unknown id.
    const Json item = get(id);
    EXPECT_EQ(item["dateModified"], 2) << c.message;
    EXPECT_EQ(item["name"], "a") << c.message;
  }
  auto error = failure([&] { delete_item_tx(tx(), schema_, "no-such-item"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 404);
  EXPECT_EQ(error->msg, "Item with id no-such-item not found");
}

TEST_F(InternalApiTest, DeleteMarksAndKeepsPropertiesTwice) {
  const auto id = create({{"name", "a"}});
  tx().prepare("UPDATE items SET dateModified = 2, dateServerModified = 3").bind().execute();
  delete_item_tx(tx(), schema_, id);
  // Deleting an item that is already deleted succeeds and leaves the same result.
  delete_item_tx(tx(), schema_, id);
  const Json item = get(id);
  EXPECT_EQ(item["deleted"], true);
  // Properties outlive the deletion, so clearing the flag later brings the item back whole.
  EXPECT_EQ(item["name"], "a");
  EXPECT_GT(item["dateModified"].get<std::int64_t>(), 3);
  EXPECT_EQ(item["dateModified"], item["dateServerModified"]);
}

// A schema item whose value type get_schema cannot read would fail every later request of the
// owner; updates may only set one of the five type names.
TEST_F(InternalApiTest, UpdateCannotGiveASchemaItemAnUnreadableValueType) {
  CreateItem declaration;
  declaration._type = "ItemPropertySchema";
  declaration.fields = {{"itemType", "Person"}, {"propertyName", "age"}, {"valueType", "Integer"}};
  const auto id = create_item_tx(tx(), schema_, std::move(declaration));

  // An unknown name, a number and a null: the message shows text without quotes and everything
  // else as JSON.
  for (const Json& value : {Json("date"), Json(5), Json(nullptr)}) {
    auto error = failure([&] { update_item_tx(tx(), schema_, id, {{"valueType", value}}); });
    ASSERT_TRUE(error) << value.dump();
    EXPECT_EQ(error->status, 400);
    EXPECT_EQ(error->msg, "Failed to parse " + (value.is_string() ? "date" : value.dump()) +
                              " into quarn::schema::SchemaPropertyType");
  }
  // Read again from the tables after three refusals, with no rollback between, so none of them
  // changed the declaration.
  EXPECT_EQ(sql::get_schema(tx()).at("age"), SchemaPropertyType::Integer);

  // A valid name is accepted in any case, just as get_schema reads it.
  update_item_tx(tx(), schema_, id, {{"valueType", "REAL"}});
  EXPECT_EQ(sql::get_schema(tx()).at("age"), SchemaPropertyType::Real);

  // Other item types may hold any text under the name.
  const auto other = create();
  update_item_tx(tx(), schema_, other, {{"valueType", "date"}});
  EXPECT_EQ(get(other)["valueType"], "date");
}

// ----------------------------------------------------------------------------- change time

// Every change of one transaction carries one time, whichever path wrote it, and a created item's
// three dates are that time.
TEST_F(InternalApiTest, OneChangeTimePerTransactionOnEveryPath) {
  const auto updated = create({{"id", "bulk-updated"}});
  const auto deleted = create({{"id", "bulk-deleted"}});
  commit();
  // The next transaction's time must be later than this one's even within one millisecond.
  const std::int64_t before = get(updated)["dateServerModified"];

  // Covers each kind of change a bulk can make here. The new edge starts at an item of the same
  // bulk, so the creations have to be done before the edges.
  Bulk bulk;
  bulk.create_items.emplace_back(CreateItem{.id = "bulk-created", ._type = "Person"});
  bulk.create_items.emplace_back(
      CreateItem{.id = "bulk-dated", ._type = "Person", .date_created = 5, .date_modified = 6});
  bulk.update_items.push_back(UpdateItem{.id = updated, .fields = {{"name", "b"}}});
  bulk.delete_items.push_back(deleted);
  bulk.create_edges.push_back(CreateEdge{"bulk-created", updated, "knows"});
  bulk_tx(tx(), schema_, std::move(bulk));
  // Two more changes outside the bulk but in its transaction; they must carry the same time.
  const auto edge = create_edge(tx(), CreateEdge{updated, deleted, "after"});
  update_item_tx(tx(), schema_, "bulk-dated", {{"name", "c"}, {"dateModified", 7}});

  const std::int64_t now = get("bulk-created")["dateServerModified"];
  EXPECT_GT(now, before);
  std::vector<std::string> every = {"bulk-created", "bulk-dated", updated, deleted};
  sql::DatabaseSearch edges;
  // The bulk's edge got its id inside bulk_tx, so both edges are found by their type. With the
  // four items that makes six.
  edges._type = "Edge";
  for (const auto& row : sql::search_items(tx(), edges)) every.push_back(row.id);
  ASSERT_EQ(every.size(), 6u);
  for (const auto& id : every) EXPECT_EQ(get(id)["dateServerModified"], now) << id;
  // Only items created without dates of their own can be compared here; bulk-dated is checked
  // below.
  for (const auto& id : {std::string("bulk-created"), edge}) {
    EXPECT_EQ(get(id)["dateCreated"], now) << id;
    EXPECT_EQ(get(id)["dateModified"], now) << id;
  }
  EXPECT_EQ(get("bulk-dated")["dateCreated"], 5);
  // The later update's 7 replaced the 6 given at creation, and neither gave way to the change
  // time.
  EXPECT_EQ(get("bulk-dated")["dateModified"], 7);
  EXPECT_EQ(get(updated)["dateModified"], now);
  EXPECT_EQ(get(deleted)["deleted"], true);
}

// A stored time the clock has not reached (the clock stepped back, or several commits in one
// millisecond) is passed by one per transaction, never repeated.
TEST_F(InternalApiTest, ChangeTimePassesStoredTimesTheClockHasNotReached) {
  // One hour ahead in milliseconds, more than the clock can catch up with while the test runs.
  const std::int64_t ahead = now_millis() + 3600 * 1000;
  sql::insert_item_base(tx(), "from-the-future", "Person", ahead, ahead, ahead, false);
  commit();
  const auto first = create();
  const auto second = create();
  // The clock is behind the largest stored date, so the transaction takes that date plus one. Both
  // items share it, since the time is settled once per transaction.
  EXPECT_EQ(get(first)["dateServerModified"], ahead + 1);
  EXPECT_EQ(get(second)["dateServerModified"], ahead + 1);
  EXPECT_EQ(get(first)["dateCreated"], ahead + 1);
  commit();
  update_item_tx(tx(), schema_, first, {{"name", "later"}});
  // The next transaction sees ahead + 1 as the largest stored date and goes on to ahead + 2.
  EXPECT_EQ(get(first)["dateServerModified"], ahead + 2);
  commit();

  // The largest 64-bit integer leaves no later time; one more would overflow, so the creation
  // below is refused.
  sql::insert_item_base(tx(), "at-the-end", "Person", 0, 0,
                        std::numeric_limits<std::int64_t>::max(), false);
  commit();
  const auto error = failure([&] { create(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->msg, "No change time is left after the stored dateServerModified");
}

// ------------------------------------------------------------------------------ change feed

class ChangesTest : public InternalApiTest {
 protected:
  struct Read {
    std::vector<std::string> ids;  // of the items the test made (the seeded schema left out)
    Json answer;
    ChangeCursor next;
  };
  // Each read also checks the answer against the page it came from: the text is writable, the
  // number of changes is the page's count, and the cursor in the text is the one returned.
  Read read(ChangeCursor since, std::uint64_t limit = 1000, std::vector<std::string> types = {}) {
    Changes request;
    request.since = since;
    request.limit = limit;
    request.types = std::move(types);
    ChangePage page = read_changes(tx(), schema_, request);
    EXPECT_TRUE(page.answer.writable);
    Read result{.answer = Json::parse(page.answer.text), .next = page.next};
    EXPECT_EQ(result.answer["changes"].size(), page.count);
    EXPECT_EQ(result.answer["next"], encode_cursor(page.next));
    for (const auto& item : result.answer["changes"]) {
      // Schema items are left out of ids but still count toward the limit, so a page can have
      // changes and no ids.
      if (item["type"] != "ItemPropertySchema") result.ids.push_back(item["id"]);
    }
    return result;
  }
};

// A reader that goes on from its cursor gets each later change once, at the item's latest state:
// an item changed twice once, edges as their items, deleted items marked.
TEST_F(ChangesTest, EveryChangeAfterTheCursorOnceAtItsLatestState) {
  create({{"id", "item-a"}, {"name", "a"}});
  create({{"id", "item-b"}});
  const auto edge = create_edge(tx(), CreateEdge{"item-a", "item-b", "knows"});
  commit();
  const Read first = read(ChangeCursor::beginning());
  EXPECT_EQ(first.ids, (std::vector<std::string>{"item-a", "item-b", edge}));
  EXPECT_EQ(first.answer["changes"].back()["type"], "Edge");

  // item-b is changed first and then deleted, so the order of the answer below cannot come from
  // the order of these calls.
  update_item_tx(tx(), schema_, "item-b", {{"name", "b"}});
  update_item_tx(tx(), schema_, "item-a", {{"name", "a2"}});
  delete_item_tx(tx(), schema_, "item-b");
  commit();
  const Read second = read(first.next);
  // In the order of their rows: both changed in one transaction.
  EXPECT_EQ(second.ids, (std::vector<std::string>{"item-a", "item-b"}));
  EXPECT_EQ(second.answer["changes"][0]["name"], "a2");
  EXPECT_EQ(second.answer["changes"][1]["deleted"], true);
  EXPECT_EQ(second.answer["changes"][1]["name"], "b");
  // From the beginning the edge now comes first: it kept its older date, while both items moved
  // behind it with their newer one. Each still appears once.
  EXPECT_EQ(read(ChangeCursor::beginning()).ids,
            (std::vector<std::string>{edge, "item-a", "item-b"}));

  // Nothing after the last change: the answer hands the same cursor back.
  const Read none = read(second.next);
  EXPECT_TRUE(none.answer["changes"].empty());
  EXPECT_EQ(none.next, second.next);
  // A filter that matches nothing new must not move the cursor either.
  EXPECT_EQ(read(second.next, 1000, {"Person"}).next, second.next);
}

// Pages of a transaction's changes, which share one date, split between rows and still reach
// every item once; a types filter keeps the order.
TEST_F(ChangesTest, PagesSplitWithinOneDateAndFilterByType) {
  std::vector<std::string> made;
  // Numbers 0, 3 and 6 are Notes and the other four are Persons, so the types are mixed within one
  // date.
  for (int i = 0; i < 7; ++i) made.push_back(create(Json::object(), i % 3 ? "Person" : "Note"));
  commit();
  const std::int64_t date = get(made[0])["dateServerModified"];
  // Guards the premise: if the dates differed, the pages would not be split inside one date.
  ASSERT_EQ(get(made[6])["dateServerModified"], date);

  // The seeded schema items come first, in pages of their own.
  std::vector<std::string> paged;
  ChangeCursor cursor = ChangeCursor::beginning();
  // The twenty items need ten pages of two. The bound ends the loop if a cursor ever failed to
  // move on.
  for (int pages = 0; pages < 20; ++pages) {
    const Read page = read(cursor, 2);
    // Tests the answer and not ids, because a page of schema items alone has no ids but is not the
    // end.
    if (page.answer["changes"].empty()) break;
    EXPECT_LE(page.answer["changes"].size(), 2u);
    paged.insert(paged.end(), page.ids.begin(), page.ids.end());
    cursor = page.next;
  }
  // Equal lists mean that no item was lost or repeated where a page ended between two rows of the
  // same date.
  EXPECT_EQ(paged, made);

  const Read notes = read(ChangeCursor::beginning(), 1000, {"Note", "Nothing"});
  EXPECT_EQ(notes.ids, (std::vector<std::string>{made[0], made[3], made[6]}));
  // The limit counts items that pass the filter: both places go to Persons, although a Note and
  // the schema items lie before them.
  EXPECT_EQ(read(ChangeCursor::beginning(), 2, {"Person"}).ids,
            (std::vector<std::string>{made[1], made[2]}));
  EXPECT_TRUE(read(ChangeCursor::beginning(), 1000, {"Nothing"}).answer["changes"].empty());
}

// A page costs what it delivers: the engine seeks the date index to the cursor and reads in its
// order, with or without a types filter, instead of scanning from the start or sorting.
TEST_F(ChangesTest, PagesSeekTheDateIndexAndNeverSort) {
  for (const bool of_types : {false, true}) {
    auto plan = tx().prepare("EXPLAIN QUERY PLAN " + std::string(sql::changed_items_sql(of_types)));
    // The plan is only explained and never run, so any values will do. The filter adds one
    // parameter, a JSON array of types, before the limit.
    if (of_types) {
      plan.bind(1, 2, R"(["Person"])", 3);
    } else {
      plan.bind(1, 2, 3);
    }
    // Column 3 of EXPLAIN QUERY PLAN is the text that describes a step.
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    EXPECT_THAT(steps, HasSubstr("SEARCH items USING INDEX idx_items_dateServerModified")) << steps;
    EXPECT_THAT(steps, Not(HasSubstr("TEMP B-TREE"))) << steps;
    EXPECT_THAT(steps, Not(HasSubstr("SCAN items"))) << steps;
  }
}

// ---------------------------------------------------------------------------------- item JSON

TEST_F(InternalApiTest, ItemJsonMembersInByteOrderAndBaseMembersWin) {
  declare("Person", "Zeta", "Text");
  declare("Person", "type", "Text");
  schema_ = sql::get_schema(tx());
  const auto id = create({{"id", "ordered-item"}, {"name", "n"}, {"Zeta", "z"}});
  // Put in directly as a property row named type, so the item has two candidates for the same
  // member.
  sql::insert_string(tx(), rowid_of(id), "type", "stored by other means");
  const std::string text = get(id).dump();
  std::vector<std::string> keys;
  for (const char* key :
       {"\"Zeta\"", "\"dateCreated\"", "\"dateModified\"", "\"dateServerModified\"", "\"deleted\"",
        "\"id\"", "\"name\"", "\"type\""}) {
    keys.push_back(key);
  }
  std::size_t at = 0;
  // Each search starts where the previous key was found, so all eight are found only if they stand
  // in this order. Zeta leads because upper case comes before lower case in byte order.
  for (const auto& key : keys) {
    const auto found = text.find(key + ":", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_EQ(text.find("rowid"), std::string::npos);
  EXPECT_NE(text.find(R"("type":"Person")"), std::string::npos);
  // No value expected here has a space in it, so this shows both compact output and that the
  // stored "type" text was left out.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

// ---------------------------------------------------------------------------------- search

class SearchTest : public InternalApiTest {
 protected:
  void SetUp() override {
    InternalApiTest::SetUp();
    // Inserted out of date order so that the ordering, not the insertion, is what is seen.
    base("s-150", 150, true);
    base("s-100", 100, false);
    base("s-250", 250, false);
    base("s-200", 200, true);
  }
  void base(const std::string& id, std::int64_t date, bool deleted) {
    sql::insert_item_base(tx(), id, "Thing", 1, 2, date, deleted);
  }
  // Keeps only the Thing items, as the seeded and declared schema items match many queries too.
  // The search has applied its limit by then, so a limited case shows an item only if a Thing
  // comes first among all matches.
  std::vector<std::string> ids(Search&& query) {
    std::vector<std::string> found;
    for (const auto& item : search(tx(), schema_, std::move(query))) {
      if (item["type"] == "Thing") found.push_back(item["id"]);
    }
    return found;
  }
};

TEST_F(SearchTest, ConditionsOrderAndLimit) {
  struct Case {
    const char* what;
    std::function<void(Search&)> set;
    std::vector<std::string> expected;
  };
  // The date range includes its lower end and excludes its upper one: 100 to 200 gives s-100 and
  // s-150 but not s-200, and equal ends give nothing. A limit of 0 means no items, not no limit.
  const std::vector<Case> cases = {
      {"nothing", [](Search&) {}, {"s-100", "s-150", "s-200", "s-250"}},
      {"live", [](Search& s) { s.deleted = false; }, {"s-100", "s-250"}},
      {"deleted", [](Search& s) { s.deleted = true; }, {"s-150", "s-200"}},
      {"range",
       [](Search& s) {
         s.date_server_modified_gte = 100;
         s.date_server_modified_lt = 200;
       },
       {"s-100", "s-150"}},
      {"empty range",
       [](Search& s) {
         s.date_server_modified_gte = 150;
         s.date_server_modified_lt = 150;
       },
       {}},
      {"limit 0", [](Search& s) { s.limit = 0; }, {}},
      {"newest",
       [](Search& s) {
         s.limit = 1;
         s.sort_order = SortOrder::Desc;
       },
       {"s-250"}},
      {"desc",
       [](Search& s) { s.sort_order = SortOrder::Desc; },
       {"s-250", "s-200", "s-150", "s-100"}},
      {"type and id",
       [](Search& s) {
         s._type = "Thing";
         s.id = "s-200";
       },
       {"s-200"}},
      {"unknown id", [](Search& s) { s.id = "nope-nope"; }, {}},
  };
  for (const auto& c : cases) {
    Search query;
    c.set(query);
    EXPECT_EQ(ids(std::move(query)), c.expected) << c.what;
  }
  Search typed;
  typed._type = "Thing";
  EXPECT_EQ(search(tx(), schema_, std::move(typed)).size(), 4u);
  Search all;
  // Eight seeded declarations, the five of the Person fixture and four Things. With no condition
  // set, deleted items are counted too.
  EXPECT_EQ(search(tx(), schema_, std::move(all)).size(), 8u + 5u + 4u);
}

// Equal dates follow the rowid in the order's direction, so that pages of a search never overlap.
TEST_F(SearchTest, EqualDatesInRowidOrder) {
  // Two more items with the date of s-150, inserted later and so with higher row numbers.
  base("s-150-b", 150, false);
  base("s-150-c", 150, true);
  Search ascending;
  ascending.date_server_modified_lt = 200;
  EXPECT_EQ(ids(std::move(ascending)),
            (std::vector<std::string>{"s-100", "s-150", "s-150-b", "s-150-c"}));
  Search descending;
  descending.sort_order = SortOrder::Desc;
  descending.deleted = true;
  // Descending order reverses the row numbers as well as the dates, so s-150-c comes before s-150.
  // The live s-150-b falls to the filter.
  EXPECT_EQ(ids(std::move(descending)), (std::vector<std::string>{"s-200", "s-150-c", "s-150"}));
}

TEST_F(SearchTest, NonBasePropertiesAreRefused) {
  Search query;
  // A name with a trailing > is not the base property. The message lists the names sorted, not as
  // given, and escapes quotes and control characters.
  query.other_properties = {
      {"name", "x"}, {"age", 1}, {"dateServerModified>", 1}, {"q\"\x01\x7f", 1}};
  auto error = failure([&] { search(tx(), schema_, std::move(query)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 400);
  EXPECT_EQ(error->msg,
            "Cannot search by non-base properties: [\"age\", \"dateServerModified>\", \"name\", "
            "\"q\\\"\\u{1}\\u{7f}\"]. "
            "In the future we will allow searching for other properties. See HTTP_API.md for "
            "details.");
}

TEST_F(SearchTest, SqlTextAndLookupsByIdAndRowid) {
  sql::DatabaseSearch query;
  // The closing 1 keeps the WHERE valid when no condition is set, and lets each condition be
  // written with an AND after it.
  EXPECT_EQ(sql::search_items_sql(query),
            "SELECT rowid, id, type, dateCreated, dateModified, dateServerModified, deleted FROM "
            "items WHERE 1 ORDER BY dateServerModified Asc, rowid Asc;");
  query._type = "x";
  query.deleted = true;
  query.sort_order = SortOrder::Desc;
  // Values appear only as placeholders, so the text depends on which conditions are set and not on
  // what they hold.
  EXPECT_EQ(sql::search_items_sql(query),
            "SELECT rowid, id, type, dateCreated, dateModified, dateServerModified, deleted FROM "
            "items WHERE type = ? AND deleted = ? AND 1 ORDER BY dateServerModified Desc, rowid "
            "Desc;");

  // Looking up by id finds deleted items as well, and an unknown id gives an empty list rather
  // than an error.
  const auto found = get_item_tx(tx(), schema_, "s-150");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["deleted"], true);
  EXPECT_TRUE(get_item_tx(tx(), schema_, "nope-nope").empty());

  const auto base = sql::get_item_base(tx(), rowid_of("s-200"));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->id, "s-200");
  EXPECT_TRUE(base->deleted);
  EXPECT_EQ(base->date_created, 1);
  EXPECT_EQ(base->date_modified, 2);
  EXPECT_EQ(base->date_server_modified, 200);
  // A row number that no item has gives an empty result, so callers must check before they
  // dereference.
  EXPECT_FALSE(sql::get_item_base(tx(), 999999));
}

}  // namespace
}  // namespace quarn::item_store
