/*
 * Checks that the words of chosen Text properties can be searched and that the index keeps step
 * with the stored values. The fixture declares two Text properties and one Integer on Note and
 * keeps the database layout as it was before any choice. Tests choose properties, write items
 * through the item store or by plain SQL, then read back through found and integrity. All of that
 * happens in the one open transaction, so a search sees writes that are not yet committed. The
 * last test uses no fixture, because it opens a database file of its own and reads its raw bytes.
 */
#include "item_store/full_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "item_store/bulk.hpp"
#include "item_store/items.hpp"
#include "item_store_fixture.hpp"
#include "migrations/migrations.hpp"
#include "scratch_directory.hpp"
#include "sql/full_text.hpp"
#include "sql/schema.hpp"

namespace quarn::item_store {
namespace {

using test::failure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Ids = std::vector<std::string>;

class FullTextTest : public test::ItemStoreTest {
 protected:
  void SetUp() override {
    ItemStoreTest::SetUp();
    // Taken before anything is chosen. The declarations that follow add rows but no schema
    // objects, so this stays the layout to compare with.
    migrated_layout_ = layout();
    declare("Note", "title", "Text");
    declare("Note", "body", "Text");
    declare("Note", "count", "Integer");
    // Read after the declarations, since a name that is not in the map is refused on writing.
    schema_ = sql::get_schema(tx());
  }

  // Builds the request without writing it, so that the bulk test can queue the same shape that
  // create writes at once.
  CreateItem note(const std::string& id, JsonObject fields, bool deleted = false) {
    CreateItem item;
    item._type = "Note";
    item.id = id;
    item.deleted = deleted;
    item.fields = std::move(fields);
    return item;
  }
  void create(const std::string& id, JsonObject fields, bool deleted = false) {
    create_item_tx(tx(), schema_, note(id, std::move(fields), deleted));
  }
  // The list replaces the whole set: a name left out stops being indexed, and an empty list
  // removes the last choice.
  void choose(const Ids& names) { set_full_text_properties(tx(), schema_, names); }

  // The ids of the items that match, best first.
  Ids found(const std::string& query) {
    Ids ids;
    for (const auto& match : sql::full_text_matches(tx(), query, 100)) {
      // A match carries the item's row number, which is turned back into the id here. An index row
      // that points at no item fails the expectation below.
      auto statement = tx().prepare("SELECT id FROM items WHERE rowid = ?;");
      statement.bind(match.item);
      EXPECT_TRUE(statement.step());
      ids.push_back(statement.column_text(0));
    }
    return ids;
  }
  // Gives "ok" or a sentence that counts the differences in both directions.
  std::string integrity() { return sql::full_text_integrity_check(tx()); }

  // Every schema object (without its page number) and the migration history.
  std::vector<std::string> layout() {
    std::vector<std::string> rows;
    // Indexes that SQLite makes by itself have no SQL text, and a NULL in a || chain would make
    // the whole row NULL, hence the ifnull.
    auto objects = tx().prepare(
        "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || ifnull(sql, '') "
        "FROM sqlite_master ORDER BY type, name;");
    while (objects.step()) rows.push_back(objects.column_text(0));
    // Included so that a choice which recorded itself as a migration, or changed a checksum, would
    // show as a different layout.
    auto history = tx().prepare(
        "SELECT version || ' ' || name || ' ' || checksum FROM migration_history ORDER BY "
        "version;");
    while (history.step()) rows.push_back(history.column_text(0));
    return rows;
  }

  property_types::SchemaMap schema_;
  // Compared with == later, so the order of rows counts; the ORDER BY of both queries in layout()
  // keeps it stable.
  std::vector<std::string> migrated_layout_;
};

// ------------------------------------------------------------------------- the write paths

TEST_F(FullTextTest, FollowsCreationUpdateDeletionAndRestoration) {
  choose({"title"});
  create("note-quokka", {{"title", "A quokka smiles"}, {"body", "hidden wombat"}});
  // Holds the searched word but is deleted from the start, so it must never enter the index.
  create("note-deleted", {{"title", "quokka in the bin"}}, true);
  EXPECT_THAT(found("quokka"), ElementsAre("note-quokka"));
  EXPECT_THAT(found("wombat"), IsEmpty());  // body is not chosen
  EXPECT_EQ(integrity(), "ok");

  // The update has to take the old words out as well as put the new ones in; both searches below
  // check one half.
  update_item_tx(tx(), schema_, "note-quokka", {{"title", "A numbat frowns"}});
  EXPECT_THAT(found("quokka"), IsEmpty());
  EXPECT_THAT(found("numbat"), ElementsAre("note-quokka"));
  EXPECT_EQ(integrity(), "ok");

  // Deletion only marks the item and leaves its strings stored. That is why the restoration below
  // finds numbat again although no title is written.
  delete_item_tx(tx(), schema_, "note-quokka");
  EXPECT_THAT(found("numbat"), IsEmpty());
  EXPECT_EQ(integrity(), "ok");

  // No string changes here, so the index has to react to the item's flag. The repeat meets an item
  // that is already live and must not index it a second time.
  update_item_tx(tx(), schema_, "note-quokka", {{"deleted", false}});
  update_item_tx(tx(), schema_, "note-quokka", {{"deleted", false}});  // changes nothing
  EXPECT_THAT(found("numbat"), ElementsAre("note-quokka"));
  update_item_tx(tx(), schema_, "note-quokka", {{"title", nullptr}});
  EXPECT_THAT(found("numbat"), IsEmpty());
  EXPECT_EQ(integrity(), "ok");

  // A new declaration hard-deletes the one it replaces, its strings rows included.
  choose({"title", "propertyName"});
  // Declarations are items with strings of their own, so once propertyName is chosen, the
  // declaration of title is found by the word "title".
  EXPECT_THAT(found("title"), ElementsAre("decl-Note-title"));
  create_item_tx(
      tx(), schema_,
      CreateItem{
          .id = "title-again",
          ._type = "ItemPropertySchema",
          .fields = {{"itemType", "Note"}, {"propertyName", "title"}, {"valueType", "Text"}}});
  EXPECT_THAT(found("title"), ElementsAre("title-again"));
  EXPECT_EQ(integrity(), "ok");
}

// Writes the item store never makes, as another version of the server or a repair might.
TEST_F(FullTextTest, FollowsWritesOutsideTheItemStore) {
  choose({"title"});
  create("note-raw", {{"title", "echidna"}, {"body", "platypus"}});
  const auto run = [&](const char* sql) { tx().prepare(sql).execute(); };
  // The value changes in place under a chosen name: the old word must go and the new one come.
  run("UPDATE strings SET value = 'bilby' WHERE name = 'title' AND value = 'echidna';");
  EXPECT_THAT(found("echidna"), IsEmpty());
  EXPECT_THAT(found("bilby"), ElementsAre("note-raw"));
  // These two change only the name. The first takes a value out of the chosen set and the second
  // brings in one that was not indexed before, so an index that watched values alone would miss
  // both.
  run("UPDATE strings SET name = 'other' WHERE value = 'bilby';");
  run("UPDATE strings SET name = 'title' WHERE value = 'platypus';");
  EXPECT_THAT(found("bilby"), IsEmpty());
  EXPECT_THAT(found("platypus"), ElementsAre("note-raw"));
  // A flag of 2 counts as deleted just as 1 does; an index that compared with 1 would still find
  // the item.
  run("UPDATE items SET deleted = 2 WHERE id = 'note-raw';");
  EXPECT_THAT(found("platypus"), IsEmpty());
  run("UPDATE items SET deleted = 0 WHERE id = 'note-raw';");
  // This row is now named "other" and has no index entry, so deleting it must leave the index as
  // it is.
  run("DELETE FROM strings WHERE value = 'bilby';");
  EXPECT_THAT(found("platypus"), ElementsAre("note-raw"));
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(FullTextTest, BulkIsIndexedAndAFailedOneOrARollbackLeavesTheIndexAsItWas) {
  choose({"title"});
  create("note-kept", {{"title", "kept kiwi"}});
  create("note-gone", {{"title", "gone kiwi"}});
  // Makes the choice and both items the state that the rollbacks below return to.
  commit();

  Bulk bulk;
  bulk.create_items.push_back(note("note-bulk", {{"title", "bulk kiwi"}}));
  bulk.update_items.push_back({"note-kept", {{"title", "kept kakapo"}}});
  bulk.delete_items.push_back("note-gone");
  // A copy is handed over because the same bulk is changed and run again below.
  bulk_tx(tx(), schema_, Bulk(bulk));
  // One kiwi is left of three: note-kept lost the word through its update and note-gone through
  // its deletion.
  EXPECT_THAT(found("kiwi"), ElementsAre("note-bulk"));
  EXPECT_THAT(found("kakapo"), ElementsAre("note-kept"));
  EXPECT_EQ(integrity(), "ok");
  rollback();
  // Both titles have two words and one hit, so they rank equal and come in the order of creation.
  EXPECT_THAT(found("kiwi"), ElementsAre("note-kept", "note-gone"));

  bulk.create_items[0].id = "note-bulk-2";
  // The bulk now holds valid changes next to one that fails, so the rollback has to take back
  // whatever was written, index rows included.
  bulk.delete_items.push_back("no-such-note");
  const auto error = failure([&] { bulk_tx(tx(), schema_, Bulk(bulk)); });
  // ASSERT leaves the test here when nothing was thrown, before the empty optional is
  // dereferenced.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 404);
  rollback();
  EXPECT_THAT(found("kiwi"), ElementsAre("note-kept", "note-gone"));
  EXPECT_THAT(found("kakapo"), IsEmpty());
  EXPECT_EQ(integrity(), "ok");
}

// ---------------------------------------------------------------------- choosing the set

TEST_F(FullTextTest, ChoosingIndexesTheValuesStoredBefore) {
  create("note-early", {{"title", "early dingo"}, {"body", "late dingo"}});
  create("note-deleted", {{"title", "deleted dingo"}}, true);
  commit();
  // The result is the set as stored: the repeated name appears once, and names come sorted, as
  // "body" before "title" shows below.
  EXPECT_THAT(set_full_text_properties(tx(), schema_, {"title", "title"}), ElementsAre("title"));
  // Choosing indexes the values of live items only; note-deleted has the word in its title too and
  // stays out.
  EXPECT_THAT(found("dingo"), ElementsAre("note-early"));
  EXPECT_THAT(found("late"), IsEmpty());
  EXPECT_EQ(integrity(), "ok");

  EXPECT_THAT(set_full_text_properties(tx(), schema_, {"title", "body"}),
              ElementsAre("body", "title"));
  EXPECT_THAT(found("late"), ElementsAre("note-early"));
  // Leaving title out drops its rows: "early" stands only in the title, while body stays indexed.
  EXPECT_THAT(set_full_text_properties(tx(), schema_, {"body"}), ElementsAre("body"));
  EXPECT_THAT(found("early"), IsEmpty());
  EXPECT_THAT(item_store::full_text_properties(tx()), ElementsAre("body"));
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(FullTextTest, OnlyDeclaredTextPropertiesCanBeChosen) {
  struct Case {
    Ids names;
    std::string message;
  };
  // In the second case title alone would be accepted; one unsuitable name refuses the whole list.
  const Case cases[] = {
      {{"missing"}, "Property missing not defined in Schema"},
      {{"title", "count"},
       "Property count is not Text: only Text properties can be searched by their words"},
  };
  for (const auto& c : cases) {
    const auto error = failure([&] { choose(c.names); });
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->status, 400);
    EXPECT_EQ(error->msg, c.message);
    // No rollback stands between the cases, so this also shows that the refusal itself left no
    // index behind.
    EXPECT_FALSE(sql::has_full_text(tx()));
  }
}

// The database of an owner who never chose, or who removed every choice, has the layout the
// migrations made, whatever was written meanwhile.
TEST_F(FullTextTest, RemovingTheLastChoiceRestoresTheMigrationsLayout) {
  create("note-a", {{"title", "tasmanian devil"}});
  update_item_tx(tx(), schema_, "note-a", {{"title", "devil"}});
  delete_item_tx(tx(), schema_, "note-a");
  // With nothing chosen, ordinary writes add no schema object, and the integrity check further
  // down still answers "ok".
  EXPECT_EQ(layout(), migrated_layout_);
  EXPECT_THAT(item_store::full_text_properties(tx()), IsEmpty());
  EXPECT_EQ(integrity(), "ok");

  choose({"title", "body"});
  std::vector<std::string> added;
  // Each new row is cut to its type and name: the inner find gives the first space, the outer one
  // the second. So "table fullText fullText CREATE ..." becomes "table fullText".
  for (const auto& row : layout()) {
    if (std::find(migrated_layout_.begin(), migrated_layout_.end(), row) == migrated_layout_.end())
      added.push_back(row.substr(0, row.find(' ', row.find(' ') + 1)));
  }
  // The five names with an underscore are the shadow tables FTS5 keeps for fullText.
  // fullTextProperties sorts before them because 'P' precedes '_' in byte order.
  EXPECT_THAT(
      added, ElementsAre("table fullText", "table fullTextProperties", "table fullText_config",
                         "table fullText_content", "table fullText_data", "table fullText_docsize",
                         "table fullText_idx", "trigger fullTextAfterItemsDeleted",
                         "trigger fullTextAfterStringsDelete", "trigger fullTextAfterStringsInsert",
                         "trigger fullTextAfterStringsUpdate"));
  // Dropping one of two choices must keep the tables; only the removal of the last one takes them
  // away.
  choose({"body"});
  EXPECT_TRUE(sql::has_full_text(tx()));
  // The layout is committed first, so that choose({}) removes stored objects and not just what its
  // own transaction made.
  commit();
  choose({});
  EXPECT_EQ(layout(), migrated_layout_);
  EXPECT_FALSE(sql::has_full_text(tx()));
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(FullTextTest, IntegrityCheckReportsAnIndexThatDiffersFromTheValues) {
  choose({"title"});
  create("note-a", {{"title", "wallaby"}});
  // Alters the index and leaves strings alone. The row now says wallaroo for a value of wallaby,
  // but the value still has a row, so the counts are 1 and 0.
  tx().prepare("UPDATE fullText SET value = 'wallaroo';").execute();
  EXPECT_EQ(integrity(),
            "full-text index differs from the values it indexes: 1 indexed rows match no live "
            "value of a chosen property, 0 such values have no indexed row");
  // With the index emptied the counts turn round: no row is wrong, and one value has none.
  tx().prepare("DELETE FROM fullText;").execute();
  EXPECT_THAT(integrity(), HasSubstr("0 indexed rows match no live value of a chosen property, 1 "
                                     "such values have no indexed row"));
}

// ------------------------------------------------------------------------------- queries

TEST_F(FullTextTest, QuerySyntax) {
  choose({"title", "body"});
  create("note-1", {{"title", "Crème brûlée recipe"}, {"body", "burnt sugar on top"}});
  create("note-2", {{"title", "sugar glider"}, {"body", "a small possum"}});
  struct Case {
    std::string query;
    Ids found;
  };
  // Case and accents are folded, so CREME finds Crème. A quoted phrase needs its order, and ^
  // needs the word at the start of a value. NEAR(burnt top, 2) just matches "burnt sugar on top",
  // with two words in between. The columns name and item may be written in a query, but their
  // contents are not searched. An empty phrase is valid and finds nothing.
  const Case cases[] = {
      {"CREME", {"note-1"}},
      {"brulee recipe", {"note-1"}},
      {"\"sugar glider\"", {"note-2"}},
      {"\"glider sugar\"", {}},
      {"poss*", {"note-2"}},
      {"sugar NOT burnt", {"note-2"}},
      {"recipe OR possum", {"note-1", "note-2"}},
      {"NEAR(burnt top, 2)", {"note-1"}},
      {"^sugar", {"note-2"}},
      {"value:possum", {"note-2"}},
      {"name:title", {}},
      {"item:1", {}},
      {"\"\"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_NO_THROW(sql::check_full_text_query(tx(), c.query));
    Ids ids = found(c.query);
    // Only the set of matches is tested here, not the rank, so both sides are compared in id
    // order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.found);
  }
}

TEST_F(FullTextTest, MalformedQueriesAreRefusedWithTheReason) {
  // Folds status and message into one string, with "none" for a call that returned, so that one
  // comparison covers all three outcomes.
  const auto refusal = [&](const std::function<void()>& call) {
    const auto error = failure(call);
    return error ? std::to_string(error->status) + " " + error->msg : std::string("none");
  };
  // Has to run before choose: the query is well formed and is refused only because there is no
  // index.
  EXPECT_EQ(refusal([&] { sql::check_full_text_query(tx(), "quokka"); }),
            "400 No property is chosen for full-text search");

  choose({"title"});
  create("note-a", {{"title", "quokka"}});
  // An item that does match quokka, so that the snippet call below can fail only because of the
  // query.
  const auto rowid = *sql::get_item_rowid(tx(), "note-a");
  struct Case {
    std::string query;
    std::string message;
  };
  // The empty text is a syntax error, unlike the empty phrase in quotes, which QuerySyntax
  // accepts. rank is refused as a column name like any unknown one.
  const Case cases[] = {
      {"\"unclosed", "Invalid full-text query: unterminated string"},
      {"AND", "Invalid full-text query: fts5: syntax error near \"AND\""},
      {"quokka OR", "Invalid full-text query: fts5: syntax error near \"\""},
      {"a:b", "Invalid full-text query: no such column: a"},
      {"rank:quokka", "Invalid full-text query: no such column: rank"},
      {"", "Invalid full-text query: fts5: syntax error near \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string expected = "400 " + c.message;
    // Checking, searching and snippeting must refuse with the same words, so a caller gets one
    // message whichever it calls first.
    EXPECT_EQ(refusal([&] { sql::check_full_text_query(tx(), c.query); }), expected);
    EXPECT_EQ(refusal([&] { sql::full_text_matches(tx(), c.query, 10); }), expected);
    EXPECT_EQ(refusal([&] { sql::full_text_snippet(tx(), c.query, rowid); }), expected);
  }
}

TEST_F(FullTextTest, RanksByBm25AndSnippetsTheBestValue) {
  choose({"title", "body"});
  create("note-once", {{"title", "a long title about many things and a single emu"}});
  create("note-twice", {{"title", "emu emu"}});
  std::string body;
  for (int i = 0; i < 40; ++i) body += "word" + std::to_string(i) + " ";
  // The item has two matching values, a one-word title and a body of 81 words, yet it is listed
  // once and ranked by the better one. That puts it behind two hits in two words and before one
  // hit in ten.
  create("note-long", {{"title", "emu"}, {"body", body + "emu " + body}});
  EXPECT_THAT(found("emu"), ElementsAre("note-twice", "note-long", "note-once"));

  const auto rowid = [&](const char* id) { return *sql::get_item_rowid(tx(), id); };
  // The snippet comes from the title, the better of the two matching values, with the hit in
  // brackets.
  EXPECT_EQ(sql::full_text_snippet(tx(), "emu", rowid("note-long")), "[emu]");
  // A long value is cut to twelve words around the hit, here word15 to word26, with an ellipsis at
  // each cut end.
  EXPECT_EQ(sql::full_text_snippet(tx(), "word20", rowid("note-long")),
            "…word15 word16 word17 word18 word19 [word20] word21 word22 word23 word24 word25 "
            "word26…");
  // An item that does not match gives no snippet at all, which differs from an empty one.
  EXPECT_EQ(sql::full_text_snippet(tx(), "single", rowid("note-twice")), std::nullopt);
  EXPECT_THAT(sql::full_text_matches(tx(), "emu", 1), SizeIs(1));
}

// ----------------------------------------------------------------------------- the files

// The index lives in the owner's encrypted file: its words are in no byte of the database or
// its write-ahead log.
TEST(FullTextFiles, NoIndexedWordInTheDatabaseFiles) {
  const auto dir = test::scratch_directory("full-text-files");
  const auto path = dir / "owner.db3";
  {
    auto connection = sql::Connection::open(path.string());
    connection.execute_batch(
        "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\";"
        "PRAGMA foreign_keys = ON;");
    migrations::run_migrations(connection);
    // From here on, committed pages go to the -wal file, which the loop below reads as well.
    connection.execute_batch("PRAGMA journal_mode = WAL;");
    sql::Transaction tx(connection, sql::TransactionMode::Immediate);
    // Chosen through the sql layer, since title is not declared in this database and the item
    // store would refuse it.
    sql::add_full_text_property(tx, "title");
    const auto rowid = sql::insert_item_base(tx, "note-secret", "Note", 0, 0, 0, false);
    sql::insert_string(tx, rowid, "title", "zyzzyvaquokkasecret zyzzyvaquokkasecret");
    tx.commit();

    const std::string word = "zyzzyvaquokkasecret";
    // Read while the connection is open: closing the last connection normally folds the log into
    // the database and removes it.
    for (const auto& file : {path, std::filesystem::path(path.string() + "-wal")}) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      // A file that could not be opened would read as empty and pass both searches below; the size
      // rules that out.
      EXPECT_GT(bytes.size(), 4096u) << file;
      EXPECT_EQ(bytes.find(word), std::string::npos) << file;
      // In a plain file the table's name would stand readable in the stored schema even if the
      // words did not.
      EXPECT_EQ(bytes.find("fullText"), std::string::npos) << file;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::item_store
