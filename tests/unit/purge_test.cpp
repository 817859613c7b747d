#include "item_store/purge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "item_store/edges.hpp"
#include "item_store/full_text.hpp"
#include "item_store/items.hpp"
#include "item_store_fixture.hpp"
#include "sql/full_text.hpp"
#include "sql/items.hpp"
#include "sql/schema.hpp"
#include "support/database_file.hpp"

namespace quarn::item_store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Ids = std::vector<std::string>;

class PurgeTest : public test::ItemStoreTest {
 protected:
  void SetUp() override {
    ItemStoreTest::SetUp();
    declare("Note", "body", "Text");
    schema_ = sql::get_schema(tx());
  }

  std::string note(const std::string& body, bool deleted = false) {
    CreateItem item;
    item._type = "Note";
    item.deleted = deleted;
    item.fields = {{"body", body}};
    return create_item_tx(tx(), schema_, std::move(item));
  }
  std::string edge(const std::string& source, const std::string& target) {
    return create_edge(tx(), CreateEdge{source, target, "links"});
  }
  PurgeCounts purge(const Ids& ids) { return purge_tx(tx(), Purge{.ids = ids}); }
  bool exists(const std::string& id) { return sql::get_item_rowid(tx(), id).has_value(); }
  std::int64_t secure_delete() {
    auto statement = tx().prepare("PRAGMA secure_delete;");
    statement.step();
    return statement.column_int64(0);
  }

  property_types::SchemaMap schema_;
};

// Each thing a purge does to make its rows unreadable, taken away, leaves the text in the file's
// pages: secure delete, which the connection has off here, and the merge of the full-text
// index, which otherwise keeps the words of the removed value in its older segments.
TEST_F(PurgeTest, LeavesNoByteOfWhatItRemovesInTheFile) {
  set_full_text_properties(tx(), schema_, {"body"});
  const std::string gone = note("zebrapurge stripes");
  const std::string kept = note("ordinary words");
  commit();
  ASSERT_THAT(test::decrypted_pages(database_file(), page_key()), HasSubstr("zebrapurge"));

  delete_item_tx(tx(), schema_, gone);
  commit();
  tx().connection().execute_batch("PRAGMA secure_delete = 0;");
  EXPECT_EQ(purge({gone}).items, 1);
  commit();

  const std::string pages = test::decrypted_pages(database_file(), page_key());
  EXPECT_THAT(pages, Not(HasSubstr("zebrapurge")));
  EXPECT_THAT(pages, Not(HasSubstr(gone)));
  EXPECT_THAT(pages, HasSubstr(kept));
  // Only for the purge: the connection serves other requests afterwards.
  EXPECT_EQ(secure_delete(), 0);
  EXPECT_EQ(sql::full_text_integrity_check(tx()), "ok");
  EXPECT_EQ(sql::full_text_matches(tx(), "ordinary", 10).size(), 1u);
}

// An edge that touches a purged item goes with its own item, deleted or not, and so do the edges
// that touch that edge; the other ends and the other edges stay.
TEST_F(PurgeTest, TakesTheEdgesThatTouchThePurgedItemsWithTheirEdgeItems) {
  const std::string gone = note("gone", /*deleted=*/true);
  const std::string a = note("a");
  const std::string b = note("b");
  const std::string to_a = edge(gone, a);
  const std::string on_edge = edge(b, to_a);
  const std::string a_to_b = edge(a, b);

  const PurgeCounts purged = purge({gone, gone});
  EXPECT_EQ(purged.items, 3);
  EXPECT_EQ(purged.edges, 2);
  for (const auto& id : {gone, to_a, on_edge}) EXPECT_FALSE(exists(id)) << id;
  for (const auto& id : {a, b, a_to_b}) EXPECT_TRUE(exists(id)) << id;
  EXPECT_EQ(count("SELECT count(*) FROM edges;"), 1);
}

TEST_F(PurgeTest, ByDateTakesTheDeletedItemsBeforeItButNoSchemaDeclaration) {
  const auto item = [&](const std::string& id, const std::string& type, std::int64_t date,
                        bool deleted) {
    sql::insert_item_base(tx(), id, type, 0, 0, date, deleted);
  };
  item("deleted-early", "Note", 100, true);
  item("live-early", "Note", 100, false);
  item("deleted-at-bound", "Note", 200, true);
  item("schema-early", "ItemPropertySchema", 100, true);

  EXPECT_EQ(purge_tx(tx(), Purge{.deleted_before = 200}).items, 1);
  EXPECT_FALSE(exists("deleted-early"));
  for (const auto& id : {"live-early", "deleted-at-bound", "schema-early"}) {
    EXPECT_TRUE(exists(id)) << id;
  }
}

// A purge may remove the item that held the latest change time, which a client's cursor may
// stand at (here a time an hour ahead, as after a clock stepped back): later writes still get a
// later time, so the change feed reads them after that cursor.
TEST_F(PurgeTest, LaterChangesStillSortAfterThePurgedItems) {
  const std::int64_t ahead = now_millis() + 3600 * 1000;
  sql::insert_item_base(tx(), "newest-deleted", "Note", 0, 0, ahead, true);
  commit();
  purge({"newest-deleted"});
  commit();
  EXPECT_GT(change_time(tx()), ahead);
}

}  // namespace
}  // namespace quarn::item_store
