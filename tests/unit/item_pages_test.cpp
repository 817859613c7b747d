// Pages of items written as text: every page is compared, byte for byte and in writability,
// with the text of the items' Json trees (item_base_to_json, dumped by JsonText::append) written
// the way the search answer wrote them, over items covering every property type and the forms
// of their values.
#include "item_store/item_pages.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "item_store/item_json.hpp"
#include "item_store_fixture.hpp"
#include "log_capture.hpp"
#include "sql/schema.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One stored row of a property table, written directly, as no request would.
struct Row {
  std::string name;
  // The alternative held decides which table the row goes to, whatever type is declared, so a row
  // can contradict the schema.
  std::variant<std::int64_t, std::string, double> value;
};

struct Case {
  std::string label;
  std::vector<Row> rows;
  bool deleted = false;
};

// JSON has no form for an infinity, so these values are expected to come out as null.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Tests pick items by their position in this list (0, 1, 2, 3, 9 and 11), so a new case belongs at
// the end.
const std::vector<Case>& cases() {
  // The text with a NUL is given its length of 27 bytes, since a string made from the bare literal
  // would end at the NUL. In the long text each of the 700 control characters grows to six when
  // escaped, so 1401 bytes become 4902 with the surrounding quotes left out.
  static const std::vector<Case> kCases = {
      {"no properties", {}},
      {"every type",
       {{"name", std::string("ada")},
        {"count", std::int64_t{42}},
        {"ratio", 2.5},
        {"flag", std::int64_t{1}},
        {"when", std::int64_t{1700000000000}}}},
      {"false and a bool row that is not 1",
       {{"flag", std::int64_t{0}}, {"other", std::int64_t{7}}}},
      {"large and negative integers",
       {{"count", kMin}, {"when", kMax}, {"other", std::int64_t{-1}}}},
      {"doubles", {{"ratio", 0.1}, {"share", 1e300}, {"tiny", -0.0}}},
      {"more doubles", {{"ratio", 5e-324}, {"share", 1.0}, {"tiny", -1.5e-7}}},
      {"infinities are null", {{"ratio", kInfinity}, {"share", -kInfinity}, {"tiny", 1e15}}},
      {"unicode and control characters",
       {{"name", std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x01\x1F\x7F\"\\/\n\r\t\b\f")},
        {"note", std::string("\xE2\x80\xA8 line separator, \x00 a NUL", 27)}}},
      {"a text longer than the serialiser's buffer",
       {{"note", std::string(700, 'x') + "\"" + std::string(700, '\x02')}}},
      {"names in byte order",
       {{"Zeta", std::string("upper case before the underscore")},
        {"b\xC3\xA9ta", std::string("non-ASCII last")},
        {"a", std::string("first lower case")}}},
      {"properties named as base members",
       {{"id", std::string("shadowed")}, {"deleted", std::int64_t{5}}, {"type", 1.5}}},
      {"rows the schema does not admit",
       {{"count", std::string("a text where an integer is declared")},
        {"name", std::int64_t{3}},
        {"undeclared", 1.25}}},
      {"deleted", {{"name", std::string("gone")}}, true},
  };
  return kCases;
}

class ItemPagesTest : public test::ItemStoreTest {
 protected:
  void SetUp() override {
    ItemStoreTest::SetUp();
    for (const auto& [name, type] :
         std::vector<std::pair<std::string, std::string>>{{"name", "Text"},
                                                          {"note", "Text"},
                                                          {"count", "Integer"},
                                                          {"other", "Integer"},
                                                          {"when", "DateTime"},
                                                          {"flag", "Bool"},
                                                          {"ratio", "Real"},
                                                          {"share", "Real"},
                                                          {"tiny", "Real"},
                                                          {"Zeta", "Text"},
                                                          {"b\xC3\xA9ta", "Text"},
                                                          {"a", "Text"},
                                                          {"id", "Text"},
                                                          {"deleted", "Integer"},
                                                          {"type", "Real"},
                                                          {"_snippet", "Text"}}) {
      // Declared straight in the tables, which lets names such as id, type and _snippet collide
      // with an item's own members.
      declare("Thing", name, type);
    }
    schema_ = sql::get_schema(tx());
    for (const Case& c : cases()) items_.push_back(make(c.rows, c.deleted));
  }

  sql::ItemBase make(const std::vector<Row>& rows, bool deleted = false) {
    // The counter moves on here, before the date is worked out: the first item is item-0 with the
    // server date 1001.
    const std::string id = "item-" + std::to_string(made_++);
    const std::int64_t rowid =
        sql::insert_item_base(tx(), id, "Thing", -5, 7, 1000 + made_, deleted);
    for (const Row& row : rows) {
      // The row is stored by the kind of its value, without a look at the schema.
      if (const auto* integer = std::get_if<std::int64_t>(&row.value)) {
        sql::insert_integer(tx(), rowid, row.name, *integer);
      } else if (const auto* text = std::get_if<std::string>(&row.value)) {
        sql::insert_string(tx(), rowid, row.name, *text);
      } else {
        sql::insert_real(tx(), rowid, row.name, std::get<double>(row.value));
      }
    }
    // Read back rather than put together here, so that the tests work on the base row as the
    // database holds it.
    return *sql::get_item_base(tx(), rowid);
  }

  // The answer's text as the items' trees give it: each item's Json (with its snippet member)
  // appended after a comma unless it is the first; nothing once the text is not writable.
  JsonText by_trees(std::span<const sql::ItemBase> items, const ItemPage& page) {
    JsonText out{.text = "["};
    // A page that follows an item starts with a comma, as if its first item were not the first.
    bool first = !page.follows_item;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Json item = item_base_to_json(tx(), schema_, sql::ItemBase(items[i]));
      // No snippets at all means no item gets the member. Otherwise there is one entry per item,
      // matched by position, and an empty entry is written as null.
      if (!page.snippets.empty()) {
        item["_snippet"] = page.snippets[i] ? Json(*page.snippets[i]) : Json();
      }
      // Stands after the conversion on purpose: items behind an unwritable one add no text, but
      // their conversion still logs its warnings.
      if (!out.writable) continue;
      if (!first) out.text += ',';
      first = false;
      out.append(item);
    }
    return out;
  }

  JsonText by_pages(std::span<const sql::ItemBase> items, const ItemPage& page) {
    JsonText out{.text = "["};
    append_items(tx(), schema_, items, out, page);
    return out;
  }

  void expect_same(std::span<const sql::ItemBase> items, const ItemPage& page = {}) {
    const JsonText expected = by_trees(items, page);
    const JsonText written = by_pages(items, page);
    // The text is compared for unwritable pages too, so both ways have to leave the same partial
    // text.
    EXPECT_EQ(written.text, expected.text);
    EXPECT_EQ(written.writable, expected.writable);
  }

  property_types::SchemaMap schema_;
  std::vector<sql::ItemBase> items_;  // one per case, in the order of cases()
  int made_ = 0;
};

TEST_F(ItemPagesTest, EachItemIsWrittenAsItsTreeIsDumped) {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    SCOPED_TRACE(cases()[i].label);
    // One item per page, so that a difference is reported under the label of its case.
    expect_same(std::span(items_).subspan(i, 1));
  }
}

TEST_F(ItemPagesTest, PagesOfAnySizeAndOrderAreWrittenAsTheirItemsTrees) {
  std::vector<sql::ItemBase> reversed(items_.rbegin(), items_.rend());
  // The same item twice in one page has to be written in full both times, which properties read
  // once per item could easily break.
  std::vector<sql::ItemBase> repeated = {items_[1], items_[3], items_[1]};
  const std::vector<std::pair<std::string, std::vector<sql::ItemBase>>> pages = {
      {"no items", {}},
      {"one item", {items_[1]}},
      {"every item", items_},
      {"every item, last first", reversed},
      {"an item twice", repeated},
  };
  for (const auto& [label, items] : pages) {
    for (bool follows_item : {false, true}) {
      SCOPED_TRACE(label + (follows_item ? ", after an item" : ""));
      expect_same(items, {.follows_item = follows_item});
    }
  }
  // With no items nothing is appended, so no comma is left hanging after the previous item.
  EXPECT_EQ(by_pages({}, {.follows_item = true}).text, "[");
}

TEST_F(ItemPagesTest, SnippetsAreMembersOfTheirItems) {
  std::vector<sql::ItemBase> items = {items_[0], items_[1], items_[9]};
  // This item has a stored property of the name _snippet; the page's snippet must win over it.
  items.push_back(make({{"_snippet", std::string("a property the snippet replaces")}}));
  const std::vector<std::optional<std::string>> snippets = {"a <b>hit</b> \"quoted\"", std::nullopt,
                                                            "\xC3\xA9", "the snippet"};
  expect_same(items, {.snippets = snippets});
  EXPECT_THAT(by_pages(items, {.snippets = snippets}).text,
              Not(HasSubstr("a property the snippet replaces")));
}

TEST_F(ItemPagesTest, ATextThatIsNotUtf8LeavesTheAnswerUnwritableAsItsTreeDid) {
  // The byte 0xFF occurs in no valid UTF-8 text, so no JSON can be written for this value.
  const sql::ItemBase bad_value = make({{"name", std::string("ok \xFF not")}});
  const sql::ItemBase bad_name = make({{"na\xFFme", std::int64_t{1}}});
  // The name has to be declared and the schema read again, or the row would be skipped as
  // undeclared and its bad name would never reach the text.
  declare("Thing", "na\xFFme", "Integer");
  schema_ = sql::get_schema(tx());
  const std::vector<std::pair<std::string, std::vector<sql::ItemBase>>> pages = {
      {"the only item", {bad_value}},
      {"between two items", {items_[1], bad_value, items_[2]}},
      {"a name", {items_[1], bad_name}},
  };
  for (const auto& [label, items] : pages) {
    SCOPED_TRACE(label);
    expect_same(items);
    EXPECT_FALSE(by_pages(items, {}).writable);
  }
  // A two-byte sequence cut after its first byte: a bad snippet must have the same effect as a bad
  // property.
  const std::vector<std::optional<std::string>> snippets = {"\xC3"};
  expect_same(std::span(items_).first(1), {.snippets = snippets});
}

TEST_F(ItemPagesTest, RowsTheSchemaDoesNotAdmitAreWarnedAboutAsBefore) {
  std::vector<sql::ItemBase> items = {items_[11], items_[1], items_[11]};
  std::vector<std::string> expected;
  {
    // The block ends this capture before the second one starts, so each holds the lines of one way
    // of writing only.
    test::LogCapture log("quarn::internal_api");
    by_trees(items, {});
    expected = log.lines();
  }
  // Item 11 has three rows that the schema refuses and appears twice, which makes six; the item
  // between them adds none.
  ASSERT_EQ(expected.size(), 6u);
  test::LogCapture log("quarn::internal_api");
  by_pages(items, {});
  // Equal as lists, so the warnings must also come in the same order.
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(ItemPagesTest, EachTableIsReadThroughItsItemIndex) {
  for (std::string_view table : {"integers", "strings", "reals"}) {
    auto plan = tx().prepare("EXPLAIN QUERY PLAN " + std::string(sql::page_properties_sql(table)));
    // The page's row numbers go in as one JSON array, so the statement stays the same for pages of
    // every size.
    plan.bind("[1,2]");
    std::string steps;
    while (plan.step()) steps += plan.column_text(3) + "\n";
    // The wanted plan walks the list of row numbers and looks each one up by index. A temporary
    // B-tree would mean that the rows are sorted on the side.
    EXPECT_THAT(steps, HasSubstr("SCAN page VIRTUAL TABLE")) << steps;
    EXPECT_THAT(steps,
                HasSubstr(fmt::format("SEARCH t USING INDEX idx_{}_item_name (item=?)", table)))
        << steps;
    EXPECT_THAT(steps, Not(HasSubstr("TEMP B-TREE"))) << steps;
  }
}

}  // namespace
}  // namespace quarn::item_store
