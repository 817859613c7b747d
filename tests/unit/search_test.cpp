// Search by property values: the conditions of "where", the order of "_orderBy", keyset pages
// with "_after" and "count", each checked against the same filter computed here over the items
// the test made.
#include "item_store/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "item_store/full_text.hpp"
#include "item_store/items.hpp"
#include "item_store_fixture.hpp"
#include "log_capture.hpp"
#include "sql/schema.hpp"
#include "sql/search.hpp"

namespace quarn::item_store {
namespace {

using test::failure;
using ::testing::HasSubstr;
using ::testing::Not;

// One made item, as the test knows it: nothing where the item has no such property.
struct Made {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int64_t> age;
  std::optional<double> score;
  std::optional<bool> active;
  std::optional<std::int64_t> born;
};

// Tests make items with make() and compare an answer's ids with those expected() picks from made_.
// Both lists keep their sequence, so an equality check covers the order too: made_ is in creation
// order, which an ascending search by change must reproduce.
class SearchTest : public test::ItemStoreTest {
 protected:
  // The base class sets up first, since declare() and tx() work on its store. schema_ is read
  // after the declarations; a test that declares a further type, as the Memo ones do, has to read
  // it again.
  void SetUp() override {
    ItemStoreTest::SetUp();
    declare("Person", "name", "Text");
    declare("Person", "age", "Integer");
    declare("Person", "score", "Real");
    declare("Person", "active", "Bool");
    declare("Person", "born", "DateTime");
    schema_ = sql::get_schema(tx());
  }

  // `count` items whose properties cycle through a few values, some of them left out.
  void make(int count) {
    // The moduli differ, so missing values fall on different items. Item 0 has no name and no age,
    // but score -1, active true and born 0; item 1 is bob, aged 21, without a score, inactive,
    // born 1000. Ages run from 20 to 30, so a few hundred items give many ties.
    static const char* const kNames[] = {"ada", "bob", "cy", "dee", "ed", "fay", "gus"};
    for (int i = 0; i < count; ++i) {
      Made made;
      if (i % 5 != 0) made.name = kNames[i % 7];
      if (i % 3 != 0) made.age = 20 + i % 11;
      // Steps of 0.5 from -1 to 3 are exact in binary, so scores can be compared with == and need
      // no tolerance.
      if (i % 4 != 1) made.score = (i % 9) * 0.5 - 1;
      // True is left to items whose i % 6 is 0 or 4, a third of them. Those with 0 have no age, so
      // an active item with an age has i % 6 equal to 4.
      if (i % 6 != 2) made.active = i % 2 == 0;
      if (i % 7 != 3) made.born = 1000LL * (i % 13);
      CreateItem item;
      item._type = "Person";
      // Writes a field just when the optional holds a value, so a missing property is absent from
      // the item and not passed as null.
      auto set = [&item](const char* key, const auto& value) {
        if (value) item.fields[key] = *value;
      };
      set("name", made.name);
      set("age", made.age);
      set("score", made.score);
      set("active", made.active);
      set("born", made.born);
      made.id = create_item_tx(tx(), schema_, std::move(item));
      made_.push_back(std::move(made));
    }
  }

  // The argument must be a JSON object; an empty one sets no condition and leaves the type as the
  // filter. The order stays ascending unless the caller changes it.
  Search search_of(Json where) {
    Search search;
    search._type = "Person";
    search.where = where.get<JsonObject>();
    return search;
  }

  std::vector<std::string> ids(Search search) {
    std::vector<std::string> found;
    for (const Json& item : item_store::search(tx(), schema_, std::move(search))) {
      found.push_back(item["id"].get<std::string>());
    }
    return found;
  }

  std::vector<std::string> expected(const std::function<bool(const Made&)>& keep) const {
    std::vector<std::string> kept;
    for (const Made& made : made_) {
      if (keep(made)) kept.push_back(made.id);
    }
    return kept;
  }

  // Goes through the text form of the search and parses it. Tests that set count or after need
  // this, since the answer is then an object with count, or with items and _after, and not a plain
  // list.
  Json answer(Search search) {
    return Json::parse(search_text(tx(), schema_, std::move(search)).text);
  }

  property_types::SchemaMap schema_;
  // The ordering tests hold pointers into this vector, so nothing may be made between collecting
  // them and using them: growth would move the elements.
  std::vector<Made> made_;
};

TEST_F(SearchTest, EachConditionFindsWhatTheSameFilterKeeps) {
  make(300);
  using Keep = std::function<bool(const Made&)>;
  struct Case {
    const char* where;
    Keep keep;
  };
  // An item without the property meets null and exists false and no other condition here: ne "bob"
  // skips nameless items as well as bob. An empty optional compared with == gives false, so
  // m.active == false leaves out items with no value, while !m.active would be true for them.
  const Case cases[] = {
      {R"({"name": "ada"})", [](const Made& m) { return m.name == "ada"; }},
      {R"({"name": {"eq": "bob"}})", [](const Made& m) { return m.name == "bob"; }},
      {R"({"name": {"ne": "bob"}})", [](const Made& m) { return m.name && *m.name != "bob"; }},
      {R"({"name": {"lt": "cy"}})", [](const Made& m) { return m.name && *m.name < "cy"; }},
      {R"({"name": {"in": ["cy", "gus", "nobody"]}})",
       [](const Made& m) { return m.name == "cy" || m.name == "gus"; }},
      {R"({"name": null})", [](const Made& m) { return !m.name; }},
      {R"({"name": {"exists": true}})", [](const Made& m) { return m.name.has_value(); }},
      {R"({"name": {"exists": false}})", [](const Made& m) { return !m.name; }},
      {R"({"age": 25})", [](const Made& m) { return m.age == 25; }},
      {R"({"age": {"gte": 28, "lt": 30}})",
       [](const Made& m) { return m.age && *m.age >= 28 && *m.age < 30; }},
      {R"({"age": {"lte": 21}})", [](const Made& m) { return m.age && *m.age <= 21; }},
      {R"({"age": {"gt": 29}})", [](const Made& m) { return m.age && *m.age > 29; }},
      {R"({"age": {"ne": null}})", [](const Made& m) { return m.age.has_value(); }},
      {R"({"age": {"in": []}})", [](const Made&) { return false; }},
      {R"({"score": {"gt": 1}})", [](const Made& m) { return m.score && *m.score > 1; }},
      {R"({"score": -1})", [](const Made& m) { return m.score == -1.0; }},
      {R"({"score": {"in": [0, 0.5]}})",
       [](const Made& m) { return m.score == 0.0 || m.score == 0.5; }},
      {R"({"active": true})", [](const Made& m) { return m.active == true; }},
      {R"({"active": {"ne": true}})", [](const Made& m) { return m.active == false; }},
      {R"({"born": {"gte": 6000}})", [](const Made& m) { return m.born && *m.born >= 6000; }},
      // A DateTime takes a fraction as create_item does: rounded to the nearest integer.
      {R"({"born": 2999.6})", [](const Made& m) { return m.born == 3000; }},
      {R"({"name": "ada", "active": true, "age": {"gte": 25}})",
       [](const Made& m) { return m.name == "ada" && m.active == true && m.age && *m.age >= 25; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::vector<std::string> wanted = expected(c.keep);
    EXPECT_EQ(ids(search_of(Json::parse(c.where))), wanted);
    // The same conditions asked as a count must give the number of ids just listed.
    Search count = search_of(Json::parse(c.where));
    count.count = true;
    EXPECT_EQ(answer(std::move(count)), Json({{"count", wanted.size()}}));
  }
  // Beside the base members, which keep their meaning.
  Search limited = search_of(Json::parse(R"({"age": {"gt": 25}})"));
  limited.sort_order = SortOrder::Desc;
  limited.limit = 3;
  // An empty optional orders below every value, so age > 25 is false for items without an age and
  // needs no presence check. With < the same shortcut would let them in.
  std::vector<std::string> last_three = expected([](const Made& m) { return m.age > 25; });
  std::reverse(last_three.begin(), last_three.end());
  // Cut after the reversal: a descending page starts at the newest match, and cutting first would
  // keep the three oldest.
  last_three.resize(3);
  EXPECT_EQ(ids(std::move(limited)), last_three);
}

// The answer's text is written a page of found rows at a time: across the pages' ends it is
// still the items' trees, dumped one after the other.
TEST_F(SearchTest, TheAnswerTextIsTheItemsTreesAcrossPagesOfFoundRows) {
  make(250);
  // The braces need one element type, so the small limits are spelled as uint64_t: a plain 100
  // would make a pair with int, and the list would not deduce. The first two rows ask for all 250
  // items, the others stop at 100 and 201.
  for (const auto& [direction, limit] :
       {std::pair{SortOrder::Asc, UINT64_MAX}, std::pair{SortOrder::Desc, UINT64_MAX},
        std::pair{SortOrder::Asc, std::uint64_t{100}},
        std::pair{SortOrder::Desc, std::uint64_t{201}}}) {
    SCOPED_TRACE(limit);
    Search search = search_of(Json::object());
    search.sort_order = direction;
    search.limit = limit;
    const std::vector<Json> items = item_store::search(tx(), schema_, Search(search));
    ASSERT_EQ(items.size(), std::min<std::uint64_t>(limit, 250));
    std::string trees = "[";
    for (const Json& item : items) {
      // A length of 1 means that just the opening bracket is there, so the first item gets no
      // comma.
      if (trees.size() > 1) trees += ',';
      trees += item.dump();
    }
    trees += ']';
    EXPECT_EQ(search_text(tx(), schema_, std::move(search)).text, trees);
  }
}

// An answer written piece by piece, whatever the size asked of each piece, is the answer's text;
// each piece but the last holds at least what was asked.
TEST_F(SearchTest, AnAnswerInPiecesIsTheWholeText) {
  make(250);
  Search all = search_of(Json::object());
  Search paged = all;
  paged.limit = 120;
  // An empty cursor asks for the first page and turns the answer into an object with items and
  // _after. Taking 120 of 250 items leaves more to fetch, so a cursor is part of the text as well.
  paged.after = "";
  Search counted = all;
  counted.count = true;
  for (const Search& search : {all, paged, counted}) {
    const std::string whole = search_text(tx(), schema_, Search(search)).text;
    for (std::size_t bytes : {std::size_t{1}, std::size_t{700}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(bytes);
      item_store::SearchAnswer answer(tx(), schema_, Search(search));
      std::string pieces;
      bool complete = false;
      // write() goes on where the piece before ended and returns true with the last one. A
      // SearchAnswer therefore serves one pass, and each size starts with a new one.
      while (!complete) {
        JsonText piece;
        complete = answer.write(tx(), piece, bytes);
        ASSERT_TRUE(piece.writable);
        // The answer may end before the amount asked is reached: a count is far shorter than 64
        // KiB and comes as one short piece.
        if (!complete) {
          EXPECT_GE(piece.text.size(), bytes);
        }
        pieces += piece.text;
      }
      EXPECT_EQ(pieces, whole);
    }
  }
}

// A page in the order of changes whose first condition matches more than a thousand items walks
// the items in that order and probes each against every condition.
TEST_F(SearchTest, AWalkInTheOrderOfChangesMeetsEveryCondition) {
  make(3000);
  using Keep = std::function<bool(const Made&)>;
  struct Case {
    const char* where;
    Keep keep;
  };
  const Case cases[] = {
      {R"({"active": true, "age": {"gte": 22, "lt": 28}, "name": {"in": ["ada", "cy"]}})",
       [](const Made& m) {
         return m.active == true && m.age && *m.age >= 22 && *m.age < 28 &&
                (m.name == "ada" || m.name == "cy");
       }},
      {R"({"age": {"ne": 25}, "name": null, "score": {"exists": true}})",
       [](const Made& m) { return m.age && *m.age != 25 && !m.name && m.score; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    for (SortOrder direction : {SortOrder::Asc, SortOrder::Desc}) {
      std::vector<std::string> wanted = expected(c.keep);
      if (direction == SortOrder::Desc) std::reverse(wanted.begin(), wanted.end());
      // Taking the smaller size keeps resize from padding the list with empty ids should fewer
      // than 50 items match.
      wanted.resize(std::min<std::size_t>(wanted.size(), 50));
      Search search = search_of(Json::parse(c.where));
      search.sort_order = direction;
      search.limit = 50;
      EXPECT_EQ(ids(std::move(search)), wanted);
    }
  }
}

TEST_F(SearchTest, RefusedConditions) {
  make(3);
  struct Case {
    const char* where;
    const char* message;
  };
  // The rows cover an unknown property, values of the wrong type, an unknown condition and
  // operands of the wrong shape. One bad element refuses a whole in list, and null, which ne
  // accepts, is refused by lt. An Integer refuses 1.5, while a DateTime rounds its fraction.
  const Case cases[] = {
      {R"({"nick": "x"})", "Property nick not defined in Schema"},
      {R"({"age": "old"})", "Failed to parse json value \"old\" to Integer (age)"},
      {R"({"age": 1.5})", "Failed to parse JSON number 1.5 to i64 (age)"},
      {R"({"name": {"in": ["a", 5]}})", "Failed to parse json value 5 to Text (name)"},
      {R"({"age": {"about": 3}})",
       "Unknown condition about on property age: expected eq, ne, lt, lte, gt, gte, in or "
       "exists"},
      {R"({"age": {"in": 3}})", "Condition in on property age takes a list of values"},
      {R"({"age": {"exists": 1}})", "Condition exists on property age takes true or false"},
      {R"({"age": {"lt": null}})", "Condition lt on property age takes a value, not null"},
      {R"({"age": {}})", "No condition on property age"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // failure() runs the search and hands back the error it raised. ASSERT_TRUE stops the test
    // when there was none, before refused is dereferenced.
    auto refused = failure([&] { ids(search_of(Json::parse(c.where))); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->msg, c.message);
  }
  Search ordered = search_of(Json::object());
  ordered.order_by = "nick";
  auto refused = failure([&] { ids(std::move(ordered)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->msg, "Property nick not defined in Schema");
}

// Paging by cursor reaches every match once, in the order of a whole answer, whether the order
// is that of changes or of a property's value (with ties, which the rowid breaks).
TEST_F(SearchTest, PagesAfterCursorsReachEachMatchOnce) {
  // Of 10000 items 3333 are active, so by change there are five pages: four of 777 make 3108, and
  // 225 remain. By age, the 1666 active items that have one fall into 11 runs of 151 or 152 equal
  // ages, so the first page ends inside the sixth run and its cursor must resume among ties.
  make(10000);
  struct Order {
    std::optional<std::string> by;
    SortOrder direction;
    const char* where = R"({"active": true})";
  };
  // The last walks the index of its order's own property, within the range.
  for (const Order& order :
       {Order{std::nullopt, SortOrder::Asc}, Order{std::nullopt, SortOrder::Desc},
        Order{"age", SortOrder::Asc}, Order{"name", SortOrder::Desc},
        Order{"age", SortOrder::Desc, R"({"active": true, "age": {"gte": 22, "lt": 28}})"}}) {
    SCOPED_TRACE(order.by.value_or("dateServerModified"));
    auto page_search = [&](std::string after, std::uint64_t limit) {
      Search search = search_of(Json::parse(order.where));
      search.order_by = order.by;
      search.sort_order = order.direction;
      search.limit = limit;
      search.after = std::move(after);
      return search;
    };
    // One page without a limit is the reference for the paged run. Nothing remains after it, so
    // _after must be null.
    Json whole = answer(page_search("", UINT64_MAX));
    ASSERT_TRUE(whole["_after"].is_null());
    std::vector<std::string> all;
    for (const Json& item : whole["items"]) all.push_back(item["id"].get<std::string>());
    // An order by a property lists only the items that hold it.
    const bool ranged = std::string_view(order.where).find("gte") != std::string_view::npos;
    const auto holds = [&](const Made& m) {
      if (ranged) return m.age && *m.age >= 22 && *m.age < 28;
      return !order.by || (*order.by == "age" ? m.age.has_value() : m.name.has_value());
    };
    // Holds the reference to the test's own filter by number; without this, a whole answer and
    // pages that lost the same items would still agree.
    ASSERT_EQ(all.size(),
              expected([&](const Made& m) { return m.active == true && holds(m); }).size());

    std::vector<std::string> paged;
    std::string after;
    // The bound ends the test if a cursor fails to advance; no order here needs more than five
    // pages.
    for (int pages = 0; pages < 1000; ++pages) {
      Json page = answer(page_search(after, 777));
      for (const Json& item : page["items"]) paged.push_back(item["id"].get<std::string>());
      if (page["_after"].is_null()) break;
      after = page["_after"].get<std::string>();
    }
    EXPECT_EQ(paged, all);
  }
}

TEST_F(SearchTest, OrderByAPropertyListsTheItemsThatHoldIt) {
  make(40);
  Search search = search_of(Json::object());
  search.order_by = "score";
  std::vector<const Made*> holding;
  for (const Made& made : made_) {
    if (made.score) holding.push_back(&made);
  }
  // The stable sort keeps creation order among equal scores. Items 0, 18, 27 and 36 share the
  // lowest score, -1, and come first in that order; item 9 would be among them but has no score,
  // so it is not listed.
  std::stable_sort(holding.begin(), holding.end(),
                   [](const Made* a, const Made* b) { return *a->score < *b->score; });
  std::vector<std::string> wanted;
  for (const Made* made : holding) wanted.push_back(made->id);
  EXPECT_EQ(ids(std::move(search)), wanted);
}

// Equal values come in the items' order, in the order's direction, whether the walk reads the
// whole index of the property or a range of it, and page after page.
TEST_F(SearchTest, TiesOfAPropertyOrderComeInTheItemsOrder) {
  make(300);
  struct Case {
    SortOrder direction;
    const char* where;
    // Called just for items that have an age, which is why the filters dereference it without a
    // check.
    std::function<bool(const Made&)> keep;
    // The limit of each page. Pages of 7 end inside runs of equal ages, so the cursor has to carry
    // the position among ties.
    std::uint64_t page;
  };
  const std::vector<Case> cases = {
      {SortOrder::Desc, "{}", [](const Made&) { return true; }, UINT64_MAX},
      {SortOrder::Asc, R"({"age": {"gte": 22, "lt": 25}})",
       [](const Made& m) { return *m.age >= 22 && *m.age < 25; }, UINT64_MAX},
      {SortOrder::Desc, R"({"age": {"gt": 21, "lte": 27}})",
       [](const Made& m) { return *m.age > 21 && *m.age <= 27; }, 7},
      {SortOrder::Asc, R"({"age": {"ne": 24}, "active": true})",
       [](const Made& m) { return *m.age != 24 && m.active == true; }, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Made in creation order, which is the items' order.
    std::vector<const Made*> holding;
    for (const Made& made : made_) {
      if (made.age && c.keep(made)) holding.push_back(&made);
    }
    std::stable_sort(holding.begin(), holding.end(),
                     [](const Made* a, const Made* b) { return *a->age < *b->age; });
    // Reversing after the stable sort turns the ties around as well. Items 1, 23 and 34 all have
    // age 21: ascending they come as 1, 23, 34, descending as 34, 23, 1. Sorting with > would
    // leave them in creation order.
    if (c.direction == SortOrder::Desc) std::reverse(holding.begin(), holding.end());
    std::vector<std::string> wanted;
    for (const Made* made : holding) wanted.push_back(made->id);

    std::vector<std::string> paged;
    std::string after;
    // 300 items make at most 43 pages of 7, so the bound is reached only when a cursor does not
    // advance.
    for (int pages = 0; pages < 100; ++pages) {
      Search search = search_of(Json::parse(c.where));
      search.order_by = "age";
      search.sort_order = c.direction;
      search.limit = c.page;
      search.after = after;
      Json page = answer(std::move(search));
      for (const Json& item : page["items"]) paged.push_back(item["id"].get<std::string>());
      if (page["_after"].is_null()) break;
      after = page["_after"].get<std::string>();
    }
    EXPECT_EQ(paged, wanted);
  }
}

TEST_F(SearchTest, ACursorOfAnotherOrderIsRefused) {
  make(20);
  // A page of 2 out of 20 items leaves more to fetch, so _after is a string; get would throw on
  // null.
  auto first_cursor = [&](std::optional<std::string> by) {
    Search search = search_of(Json::object());
    search.order_by = std::move(by);
    search.limit = 2;
    search.after = "";
    return answer(std::move(search))["_after"].get<std::string>();
  };
  const std::string by_date = first_cursor(std::nullopt);
  const std::string by_age = first_cursor("age");
  struct Case {
    std::optional<std::string> by;
    std::string after;
  };
  // A cursor belongs to the order it was made in: one by date is refused under age, one by age
  // under name and under the order of changes. The last two rows are made-up texts, refused in the
  // same way.
  for (const Case& c : {Case{"age", by_date}, Case{"name", by_age}, Case{std::nullopt, by_age},
                        Case{"age", "2.zz"}, Case{std::nullopt, "1.0"}}) {
    SCOPED_TRACE(c.after);
    Search search = search_of(Json::object());
    search.order_by = c.by;
    search.after = c.after;
    auto refused = failure([&] { answer(std::move(search)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_THAT(refused->msg, HasSubstr("Invalid _after"));
  }
}

// Full-text hits come best first, and pages of them in that order reach each hit once.
TEST_F(SearchTest, WordsFindItemsBestFirstInPages) {
  declare("Memo", "body", "Text");
  schema_ = sql::get_schema(tx());
  set_full_text_properties(tx(), schema_, {"body"});
  std::vector<std::string> by_rank;  // fewer words beside "crown": a better rank (bm25)
  for (int i = 0; i < 30; ++i) {
    CreateItem item;
    item._type = "Memo";
    std::string body = "crown";
    // Item i has i fillers after its one "crown", so the bodies grow from 1 to 30 words and
    // creation order is the expected rank order.
    for (int word = 0; word < i; ++word) body += " filler";
    item.fields["body"] = body;
    by_rank.push_back(create_item_tx(tx(), schema_, std::move(item)));
  }
  Search whole;
  whole.text = "crown";
  EXPECT_EQ(ids(std::move(whole)), by_rank);

  std::vector<std::string> paged;
  std::string after;
  for (int pages = 0; pages < 20; ++pages) {
    Search search;
    search.text = "crown";
    search.limit = 7;
    search.after = after;
    Json page = answer(std::move(search));
    for (const Json& item : page["items"]) paged.push_back(item["id"].get<std::string>());
    if (page["_after"].is_null()) break;
    after = page["_after"].get<std::string>();
  }
  EXPECT_EQ(paged, by_rank);
}

// The search line names the conditions and the order, but keeps the owner's values out of
// the log: the values compared, the words searched and the cursors, which hold a value.
TEST_F(SearchTest, TheSearchLineHoldsNoValueOfTheOwner) {
  make(30);
  declare("Memo", "body", "Text");
  schema_ = sql::get_schema(tx());
  set_full_text_properties(tx(), schema_, {"body"});
  // The capture starts after the items are made, so lines about making them are not in the text
  // checked.
  test::LogCapture capture("quarn::internal_api", spdlog::level::debug);
  Search first = search_of(Json::parse(R"({"name": "ada", "age": {"gte": 27}})"));
  first.order_by = "name";
  // Item 7 is the single "ada" aged 27 or over among the 30: item 14 has age 23, item 21 has none
  // and item 28 has 26. It fills the page of one, and the test relies on a cursor coming with it.
  first.limit = 1;
  first.after = "";
  const std::string cursor = answer(std::move(first))["_after"].get<std::string>();
  Search next = search_of(Json::parse(R"({"name": "ada"})"));
  next.order_by = "name";
  next.after = cursor;
  answer(std::move(next));
  Search words;
  words.text = "secretword";
  ids(std::move(words));
  const std::string logged = capture.text();
  EXPECT_THAT(logged, HasSubstr(R"(where: ["age", "name"], order_by: "name", after: first page)"));
  // Each value must be one that the line cannot contain for another reason, such as a limit;
  // otherwise the check would fail with nothing disclosed.
  for (const std::string& value :
       {std::string("ada"), std::string("27"), std::string("secretword"), cursor}) {
    EXPECT_THAT(logged, Not(HasSubstr(value))) << value;
  }
}

// The values of the base members and of other properties are the owner's data too: the info
// line says which were given, the debug line what they were.
TEST_F(SearchTest, TheSearchValuesAreLoggedAtDebugLevelOnly) {
  make(3);
  Search search;
  search.id = "7a9e5c0f1b2d3e4f5a6b7c8d9e0f1a2b";
  search._type = "Persona";
  search.deleted = false;
  search.limit = 5;
  search.other_properties = {{"nickname", "zed"}};
  auto logged_at = [&](spdlog::level::level_enum level) {
    test::LogCapture capture("quarn::internal_api", level);
    EXPECT_THROW(ids(search), Error);  // other properties are refused, after the line
    return capture.lines();
  };
  // At info this must be the sole line. It writes out the order and the limit, but says of the id,
  // type and deleted flag just that they were given, and lists other properties by name.
  EXPECT_THAT(logged_at(spdlog::level::info),
              ::testing::ElementsAre(
                  "Searching by fields Search { id: <given>, _type: <given>, "
                  "date_server_modified_gte: None, date_server_modified_lt: None, deleted: "
                  "<given>, sort_order: Asc, limit: 5, other_properties: [\"nickname\"] }"));
  // Contains and not ElementsAre, because other lines may be captured beside this one at debug
  // level.
  EXPECT_THAT(logged_at(spdlog::level::debug),
              ::testing::Contains(
                  "Searching with values Search { id: Some(\"7a9e5c0f1b2d3e4f5a6b7c8d9e0f1a2b\"), "
                  "_type: Some(\"Persona\"), date_server_modified_gte: None, "
                  "date_server_modified_lt: None, deleted: Some(false), sort_order: Asc, limit: "
                  "5, other_properties: {\"nickname\": String(\"zed\")} }"));
}

// Each condition reads its property table's index rather than every item.
TEST_F(SearchTest, ConditionsAreAnsweredFromThePropertyIndexes) {
  make(50);
  sql::DatabaseSearch query;
  query.conditions = {
      {.name = "age",
       .table = sql::PropertyTable::Integers,
       .op = sql::PropertyCondition::Op::Gte,
       .operand = std::int64_t{25}},
      {.name = "name",
       .table = sql::PropertyTable::Strings,
       .op = sql::PropertyCondition::Op::Exists},
  };
  query.limit = 10;
  std::string plan;
  {
    sql::Statement explain = tx().prepare("EXPLAIN QUERY PLAN " + sql::search_items_sql(query));
    // Bound in the order of the conditions: name and operand of the first, then the name of the
    // second, as Exists takes no operand. The number must match the statement's parameters, and
    // the limit is not one of them.
    explain.bind(std::string_view("age"), std::int64_t{25}, std::string_view("name"));
    while (explain.step()) plan += explain.column_text(3) + "\n";
  }
  EXPECT_THAT(plan, HasSubstr("idx_integers_name_value"));
  EXPECT_THAT(plan, HasSubstr("idx_strings_name_item"));
  // SQLite's plan says SCAN where it walks a whole table, so this line would show that every item
  // is read.
  EXPECT_THAT(plan, Not(HasSubstr("SCAN items")));
}

}  // namespace
}  // namespace quarn::item_store
