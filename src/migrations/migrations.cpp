// The embedded migrations. Databases record a checksum of each text: never edit a migration that
// has been released; add a new version instead.
#include "migrations/migrations.hpp"

#include <array>

namespace quarn::migrations {

namespace {

// Holds the SQL text of each schema version and hands the set to the runner as a table of version,
// name and text. The first text builds the layout: items carry the common columns, integers,
// strings and reals hold their named values, with at most one row per item and name in each table,
// and an edge is itself an item, because its self column references items. The later texts only
// add rows that describe further properties. Each text relies on the tables and rows of the
// versions before it, so order matters, and its bytes feed the recorded checksum, so even a
// changed space counts.
constexpr std::string_view kInitial = R"sql(CREATE TABLE items (
  rowid INTEGER PRIMARY KEY,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  dateCreated INTEGER NOT NULL,
  dateModified INTEGER NOT NULL,
  dateServerModified INTEGER NOT NULL,
  deleted INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_items_id ON items(id);
CREATE INDEX idx_items_type_dateServerModified ON items(type, dateServerModified);
CREATE INDEX idx_items_dateServerModified ON items(dateServerModified);

CREATE TABLE edges (
  self INTEGER PRIMARY KEY,
  source INTEGER NOT NULL,
  name TEXT NOT NULL,
  target INTEGER NOT NULL,
  FOREIGN KEY (self) REFERENCES items(rowid),
  FOREIGN KEY (source) REFERENCES items(rowid),
  FOREIGN KEY (target) REFERENCES items(rowid)
);
CREATE INDEX idx_edges_source_name ON edges(source, name);
CREATE INDEX idx_edges_target_name ON edges(target, name);

CREATE TABLE integers (
  item INTEGER NOT NULL,
  name TEXT NOT NULL,
  value INTEGER NOT NULL,
  FOREIGN KEY (item) REFERENCES items(rowid)
);
CREATE UNIQUE INDEX idx_integers_item_name ON integers(item, name);
CREATE INDEX idx_integers_name_value ON integers(name, value);
CREATE INDEX idx_integers_name_item ON integers(name, item);

CREATE TABLE strings (
  item INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  FOREIGN KEY (item) REFERENCES items(rowid)
);
CREATE UNIQUE INDEX idx_strings_item_name ON strings(item, name);
CREATE INDEX idx_strings_name_value ON strings(name, value);
CREATE INDEX idx_strings_name_item ON strings(name, item);

CREATE TABLE reals (
  item INTEGER NOT NULL,
  name TEXT NOT NULL,
  value REAL NOT NULL,
  FOREIGN KEY (item) REFERENCES items(rowid)
);
CREATE UNIQUE INDEX idx_reals_item_name ON reals(item, name);
CREATE INDEX idx_reals_name_value ON reals(name, value);
CREATE INDEX idx_reals_name_item ON reals(name, item);

INSERT INTO items (rowid, id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES (1, 'ad61e2770eb64d81a3ddfa03fa5f887f', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES (1, 'itemType', 'ItemPropertySchema');
INSERT INTO strings (item, name, value) VALUES (1, 'propertyName', 'itemType');
INSERT INTO strings (item, name, value) VALUES (1, 'valueType', 'text');

INSERT INTO items (rowid, id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES (2, '7bce841921beb3295634b224bc75a990', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES (2, 'itemType', 'ItemPropertySchema');
INSERT INTO strings (item, name, value) VALUES (2, 'propertyName', 'propertyName');
INSERT INTO strings (item, name, value) VALUES (2, 'valueType', 'text');

INSERT INTO items (rowid, id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES (3, '791427a0571e394d1f29cb63ee77e5', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES (3, 'itemType', 'ItemPropertySchema');
INSERT INTO strings (item, name, value) VALUES (3, 'propertyName', 'valueType');
INSERT INTO strings (item, name, value) VALUES (3, 'valueType', 'text');
)sql";

// Describes two text properties of StartPlugin, container and targetItemId. Unlike the first
// migration, which runs on empty tables and can fix rowids 1 to 3, this one may meet a database
// that already holds items, so it leaves the rowid to the engine and finds it again through the
// id. The unique index on items(id) means that lookup gives at most one row. If it gave none, the
// NULL would be refused by the NOT NULL on strings.item. Each item is inserted before its strings,
// as the foreign key needs.
constexpr std::string_view kItemStartPlugin =
    R"sql(INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES ('8c914705a392432381561db94da76ad9', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '8c914705a392432381561db94da76ad9'), 'itemType', 'StartPlugin');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '8c914705a392432381561db94da76ad9'), 'propertyName', 'container');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '8c914705a392432381561db94da76ad9'), 'valueType', 'text');

INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES ('5f43d3c0120c4f0cac3c98b8129c9cb7', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '5f43d3c0120c4f0cac3c98b8129c9cb7'), 'itemType', 'StartPlugin');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '5f43d3c0120c4f0cac3c98b8129c9cb7'), 'propertyName', 'targetItemId');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '5f43d3c0120c4f0cac3c98b8129c9cb7'), 'valueType', 'text');
)sql";

// Describes three text properties of File: sha256, key and nonce. As in the other schema rows, the
// column items.type is ItemPropertySchema, the type of the describing row, while the string named
// itemType gives the type being described, here File. An id that already exists would break the
// unique index on items(id), so a new property needs an id of its own.
constexpr std::string_view kItemFile =
    R"sql(INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES ('419d1188b61dfa7d0a18e20794c843', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '419d1188b61dfa7d0a18e20794c843'), 'itemType', 'File');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '419d1188b61dfa7d0a18e20794c843'), 'propertyName', 'sha256');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '419d1188b61dfa7d0a18e20794c843'), 'valueType', 'text');

INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES ('16fa737654dc376a20976d8ec89033c2', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '16fa737654dc376a20976d8ec89033c2'), 'itemType', 'File');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '16fa737654dc376a20976d8ec89033c2'), 'propertyName', 'key');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '16fa737654dc376a20976d8ec89033c2'), 'valueType', 'text');

INSERT INTO items (id, type, dateCreated, dateModified, dateServerModified, deleted)
  VALUES ('25994759432d4a636599c5e9c987eb95', 'ItemPropertySchema', 0, 0, 0, 0);
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '25994759432d4a636599c5e9c987eb95'), 'itemType', 'File');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '25994759432d4a636599c5e9c987eb95'), 'propertyName', 'nonce');
INSERT INTO strings (item, name, value) VALUES
  ((SELECT rowid FROM items WHERE id = '25994759432d4a636599c5e9c987eb95'), 'valueType', 'text');
)sql";

// The version and name go into the checksum along with the text, so changing any of the three for
// a recorded entry makes its databases fail the runner's comparison. A new entry needs a version
// above all those listed: a database at version 3 refuses an unrecorded version of 3 or less, and
// a repeated number would clash with the primary key of migration_history. The array size is
// deduced, so adding a line is enough.
constexpr std::array kMigrations{
    Migration{1, "initial", kInitial},
    Migration{2, "item_StartPlugin", kItemStartPlugin},
    Migration{3, "item_File", kItemFile},
};

}  // namespace

// The span views a constant array with static storage, and the names and texts inside it view
// string literals, so callers may keep the span, or copies of its entries, for the life of the
// program.
std::span<const Migration> embedded_migrations() {
  return kMigrations;
}

}  // namespace quarn::migrations
