/*
 * Checks what trigger_before_item_create does to a stored declaration when a new one for the same
 * itemType and propertyName is about to be created. Each test seeds rows through the fixture's
 * declare, hands an unsaved CreateItem to the trigger, then compares row counts and the returned
 * error. The new item itself is not inserted here, so a successful replacement shows as one row
 * fewer.
 */
#include "item_store/triggers.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "error.hpp"
#include "item_store_fixture.hpp"
#include "sql/schema.hpp"

namespace quarn::item_store {
namespace {

class TriggersTest : public test::ItemStoreTest {
 protected:
  static CreateItem declaration(JsonObject fields) {
    CreateItem item;
    item._type = "ItemPropertySchema";
    item.fields = std::move(fields);
    return item;
  }
  // Turns a thrown Error into a value, so that nullopt means the trigger accepted the item; an
  // exception of another type still escapes and fails the test.
  std::optional<Error> run(const CreateItem& item) {
    try {
      trigger_before_item_create(tx(), item);
    } catch (const Error& error) {
      return error;
    }
    return std::nullopt;
  }
  std::int64_t items() { return count("SELECT count(*) FROM items"); }
};

TEST_F(TriggersTest, NewDeclarationHardDeletesEarlierOnesOfTheSamePair) {
  declare("Person", "age", "Text");
  declare("Dog", "age", "Integer");
  const auto before = items();
  // The extra field `other` must not get the declaration refused.
  ASSERT_FALSE(run(declaration(
      {{"itemType", "Person"}, {"propertyName", "age"}, {"valueType", "Integer"}, {"other", 1}})));
  EXPECT_EQ(items(), before - 1);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 'decl-Person-age'"), 0);
  // A hard delete must also take the item's rows in strings, or they would point at a rowid that
  // no longer exists.
  EXPECT_EQ(count("SELECT count(*) FROM strings WHERE item NOT IN (SELECT rowid FROM items)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 'decl-Dog-age'"), 1);
  // Exact comparisons: another letter case is another pair.
  ASSERT_FALSE(run(declaration(
      {{"itemType", "dog"}, {"propertyName", "Age"}, {"valueType", {{"Real", nullptr}}}})));
  // Still one below the start: dog/Age removed neither Dog/age nor anything else, and the map form
  // of valueType was accepted.
  EXPECT_EQ(items(), before - 1);
}

TEST_F(TriggersTest, OtherItemTypesPassUntouched) {
  CreateItem item;
  // Differs from the declaration type only in its first letter's case, so fields that would be
  // refused there go unread.
  item._type = "itemPropertySchema";
  item.fields = {{"valueType", "nonsense"}};
  EXPECT_FALSE(run(item));
}

TEST_F(TriggersTest, MalformedDeclarationsAreRefusedAndDeleteNothing) {
  declare("Person", "age", "Text");
  struct Case {
    JsonObject fields;
    std::string reader_text;  // empty: a property-name refusal
    std::string message;
  };
  // The first case names the stored Person/age pair, so deleting before validating would change
  // the count. The name `x` fails because the pattern needs a first and a last character, so 2 to
  // 32 in all.
  const Case cases[] = {
      {{{"itemType", "Person"}, {"propertyName", "age"}, {"valueType", "text"}},
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, `DateTime`",
       ""},
      {{{"propertyName", "age"}, {"valueType", "Text"}}, "missing field `itemType`", ""},
      {{{"itemType", "Person"}, {"valueType", "Text"}}, "missing field `propertyName`", ""},
      {{{"itemType", "Person"}, {"propertyName", "age"}}, "missing field `valueType`", ""},
      {{{"itemType", nullptr}, {"propertyName", "age"}, {"valueType", "Text"}},
       "invalid type: null, expected a string",
       ""},
      {{{"itemType", "Person"}, {"propertyName", 5}, {"valueType", "Text"}},
       "invalid type: integer `5`, expected a string",
       ""},
      {{{"itemType", "Person"}, {"propertyName", "age"}, {"valueType", 1}},
       "invalid type: integer `1`, expected string or map",
       ""},
      {{{"itemType", "Person"}, {"propertyName", "select"}, {"valueType", "Text"}},
       "",
       "Blocklisted item property select"},
      {{{"itemType", "Person"}, {"propertyName", "x"}, {"valueType", "Text"}},
       "",
       "Property name x does not satisfy the format ^[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]$"},
  };
  const auto before = items();
  for (const auto& c : cases) {
    const CreateItem item = declaration(c.fields);
    auto error = run(item);
    ASSERT_TRUE(error) << Json(c.fields).dump();
    EXPECT_EQ(error->status, 400);
    if (c.reader_text.empty()) {
      EXPECT_EQ(error->msg, c.message);
    } else {
      const std::string prefix = "JSON formatting error " + c.reader_text +
                                 ", Parsing of Schema item " + debug_string(item) +
                                 ", src/item_store/triggers.cpp:";
      EXPECT_EQ(error->msg.substr(0, prefix.size()), prefix);
      // What follows the prefix must be a line number, checked only as digits so that edits to
      // triggers.cpp don't break the test. The min keeps substr from throwing when the message is
      // shorter than the prefix.
      const std::string line = error->msg.substr(std::min(prefix.size(), error->msg.size()));
      EXPECT_FALSE(line.empty());
      EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << error->msg;
    }
    EXPECT_EQ(items(), before);
  }
}

}  // namespace
}  // namespace quarn::item_store
