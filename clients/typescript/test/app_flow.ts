// An app's whole flow against a live server through the typed client alone: a schema declared,
// items created, linked, searched, updated and deleted, a bulk, a file uploaded and read back,
// and a failure read by its code. tests/e2e/openapi_test.cpp compiles it with tsc (so every call
// is checked against the generated types) and runs it as
//
//   node test/app_flow.js <base URL> <owner>
//
// It ends with status 1 at the first answer that is not the one the flow expects.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";

import {
  clientAuth,
  createQuarnClient,
  failureCode,
  type Item,
  uploadFile,
} from "../src/index.js";

const [baseUrl, owner] = process.argv.slice(2);
const databaseKey = randomBytes(32).toString("hex");
const client = createQuarnClient({ baseUrl });
const auth = clientAuth(databaseKey);
const params = { path: { owner } };

// The schema: the properties the items of the flow may have.
const declarations = [
  ["title", "Text"],
  ["pages", "Integer"],
] as const;
for (const [propertyName, valueType] of declarations) {
  const declared = await client.POST("/v3/{owner}/create_item", {
    params,
    body: {
      auth,
      payload: { type: "ItemPropertySchema", itemType: "Book", propertyName, valueType },
    },
  });
  assert.equal(typeof declared.data, "string", JSON.stringify(declared.error));
}

// Two items, linked.
const book = await client.POST("/v3/{owner}/create_item", {
  params,
  body: { auth, payload: { type: "Book", title: "Notes on the Engine", pages: 120 } },
});
const author = await client.POST("/v3/{owner}/create_item", {
  params,
  body: { auth, payload: { type: "Author", id: "author-ada", title: "Ada" } },
});
assert.ok(book.data && author.data === "author-ada");
const edge = await client.POST("/v3/{owner}/create_edge", {
  params,
  body: { auth, payload: { _source: book.data, _target: author.data, _name: "writtenBy" } },
});
assert.equal(typeof edge.data, "string");
const edges = await client.POST("/v3/{owner}/get_edges", {
  params,
  body: { auth, payload: { item: book.data, direction: "Outgoing", expandItems: true } },
});
assert.deepEqual(
  edges.data?.map(({ item, name }) => [item.id, name]),
  [["author-ada", "writtenBy"]],
);

// Search by a property's value; the answer is the items' list.
const found = await client.POST("/v3/{owner}/search", {
  params,
  body: { auth, payload: { type: "Book", where: { pages: { gte: 100 } } } },
});
assert.ok(Array.isArray(found.data));
const [stored] = found.data as Item[];
assert.equal(stored.title, "Notes on the Engine");

// An update that names the version it edits, then one that names it again and is refused.
const updated = await client.POST("/v3/{owner}/update_item", {
  params,
  body: {
    auth,
    payload: { id: stored.id, pages: 130, _ifDateServerModified: stored.dateServerModified },
  },
});
assert.equal(typeof updated.data?.dateServerModified, "number");
const conflict = await client.POST("/v3/{owner}/update_item", {
  params,
  body: {
    auth,
    payload: { id: stored.id, pages: 140, _ifDateServerModified: stored.dateServerModified },
  },
});
assert.equal(conflict.response.status, 409);
assert.equal(failureCode(conflict.error), "item_changed");

// A bulk: a second book, its author's link, and the first book deleted.
const bulk = await client.POST("/v3/{owner}/bulk", {
  params,
  body: {
    auth,
    payload: {
      createItems: [{ type: "Book", id: "book-two", title: "Sketch", pages: 12 }],
      createEdges: [{ _source: "book-two", _target: "author-ada", _name: "writtenBy" }],
      deleteItems: [stored.id],
    },
  },
});
assert.deepEqual(bulk.data, {});
const deleted = await client.POST("/v3/{owner}/get_item", {
  params,
  body: { auth, payload: stored.id },
});
assert.equal(deleted.data?.[0]?.deleted, true);
const removed = await client.POST("/v3/{owner}/delete_item", {
  params,
  body: { auth, payload: "book-two" },
});
assert.deepEqual(removed.data, {});

// A file: declared by its digest, uploaded, and read back whole.
const content = new TextEncoder().encode("chapter one\n");
const sha256 = createHash("sha256").update(content).digest("hex");
const file = await client.POST("/v3/{owner}/create_item", {
  params,
  body: { auth, payload: { type: "File", sha256 } },
});
assert.equal(typeof file.data, "string");
const upload = await uploadFile(client, owner, databaseKey, sha256, content);
assert.deepEqual(upload.data, {}, JSON.stringify(upload.error));
const download = await client.POST("/v3/{owner}/get_file", {
  params,
  body: { auth, payload: { sha256 } },
  parseAs: "arrayBuffer",
});
assert.equal(download.response.headers.get("Content-Type"), "application/octet-stream");
assert.deepEqual(new Uint8Array(download.data as ArrayBuffer), content);

// Every change of the flow, from the beginning of the feed.
const changes = await client.POST("/v3/{owner}/changes", { params, body: { auth, payload: {} } });
const page = changes.data;
assert.ok(typeof page === "object", "a page, not a stream");
const types = new Set(page.changes.map((item) => item.type));
assert.deepEqual([...types].sort(), ["Author", "Book", "Edge", "File", "ItemPropertySchema"]);
console.log(`app flow of owner ${owner}: ${page.changes.length} changes`);
