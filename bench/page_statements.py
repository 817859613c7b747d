#!/usr/bin/python3
"""The engine's cost of reading one page's text properties, on a plain SQLite copy of the strings
table and its indexes (ITEMS items with two texts each, default 100,000; a page of 100 from the
middle), three rounds of: the page's rowids bound as one JSON array in a CROSS JOIN (the form
item_store::append_items runs), the same array in an IN subquery, and one statement per item
(the form before). Prints each form's query plan, then microseconds per page, round by round.

Usage: bench/page_statements.py [ITEMS]
"""
import json
import sqlite3
import sys
import time

items = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
db = sqlite3.connect(":memory:")
db.executescript("""
CREATE TABLE strings (item INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);
CREATE UNIQUE INDEX idx_strings_item_name ON strings(item, name);
CREATE INDEX idx_strings_name_value ON strings(name, value);
CREATE INDEX idx_strings_name_item ON strings(name, item);
""")
db.executemany("INSERT INTO strings VALUES (?, ?, ?)",
               ((i, name, f"{name} {i}") for i in range(1, items + 1) for name in ("city", "email")))
page = list(range(items // 2, items // 2 + 100))
rowids = json.dumps(page)
forms = {
    "cross join": "SELECT page.key, t.name, t.value FROM json_each(?) AS page "
                  "CROSS JOIN strings AS t ON t.item = page.value",
    "in subquery": "SELECT item, name, value FROM strings WHERE item IN (SELECT value FROM json_each(?))",
}
for name, sql in forms.items():
    print(name, [row[3] for row in db.execute("EXPLAIN QUERY PLAN " + sql, (rowids,))])


def per_page(run, times):
    started = time.perf_counter()
    for _ in range(times):
        run()
    return (time.perf_counter() - started) / times * 1e6


for round in range(1, 4):
    for name, sql in forms.items():
        print(f"round {round}, {name}: "
              f"{per_page(lambda: db.execute(sql, (rowids,)).fetchall(), 2000):.0f} us a page")
    one = "SELECT name, value FROM strings WHERE item = ?"
    print(f"round {round}, one statement per item: "
          f"{per_page(lambda: [db.execute(one, (r,)).fetchall() for r in page], 200):.0f} us a page")
