// The items: the types with their counts, a page of one type's items under the conditions that
// search takes, and one item with its properties, edges and dates.

import {
  attempt, empty, failure, h, itemLink, loading, localTime, replace, table,
} from "./dom.js";
import { filePanel } from "./files.js";
import { KNOWN_TYPES, Schema } from "./schema.js";
import { call } from "./session.js";
import { parseValue, showValue, valueInput } from "./values.js";

const BASE_MEMBERS = ["id", "type", "dateCreated", "dateModified", "dateServerModified", "deleted"];
// Kept by the server for a stored file; shown, never edited.
const READ_ONLY = new Set(["key", "nonce"]);
const PAGE_SIZE = 25;

const typeHref = (type) => `#/type/${encodeURIComponent(type)}`;

// Runs `action` once changes stop coming for a moment.
function settled(action) {
  let timer;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(action, 500);
  };
}

// The types: those the schema names, those every owner has, and those the live view has seen.
// Changes redraw the counts only, never the form a person may be typing in.
export async function overview(main, seenTypes) {
  const counts = h("div", { "aria-live": "polite" }, loading());
  const known = h("datalist", { id: "known-types" });
  const status = h("div", { role: "status" });
  const typeInput = h("input", { id: "new-type", required: true, autocomplete: "off",
    list: "known-types" });
  const create = h("button", { type: "submit" }, "Create item");
  const open = h("button", { type: "button", on: { click: () => {
    if (typeInput.value) location.hash = typeHref(typeInput.value);
  } } }, "List");
  const form = h("form", { className: "inline", on: { submit: (event) => {
    event.preventDefault();
    attempt(status, create, async () => {
      const id = await call("create_item", { type: typeInput.value });
      location.hash = `#/item/${encodeURIComponent(id)}`;
    });
  } } }, h("label", { for: "new-type" }, "Type"), typeInput, known, create, open);
  replace(main, h("h2", {}, "Item types"), counts,
    h("p", { className: "muted" }, "Types that the schema does not name show here once an item " +
      "of theirs changes, or by their name below."),
    h("section", {}, h("h3", {}, "A new item, or the items of a type"), form, status));

  async function show() {
    const schema = await Schema.load();
    const declared = schema.itemTypes();
    const types = [...new Set([...declared, ...KNOWN_TYPES, ...seenTypes])].sort();
    const found = await Promise.all(types.map(async (type) => {
      const [live, all] = await Promise.all([
        call("search", { type, deleted: false, count: true }),
        call("search", { type, count: true }),
      ]);
      return { type, live: live.count, deleted: all.count - live.count };
    }));
    const rows = found.filter((c) => c.live + c.deleted > 0 || declared.includes(c.type))
      .map((c) => h("tr", {}, h("td", {}, h("a", { href: typeHref(c.type) }, c.type)),
        h("td", { className: "number" }, c.live), h("td", { className: "number" }, c.deleted)));
    replace(counts, rows.length ? table(["Type", "Items", "Deleted"], rows)
      : empty("This database holds no items yet."));
    replace(known, types.map((t) => h("option", { value: t })));
  }
  await show();
  return { changed: settled(() => show().catch((error) => replace(counts, failure(error)))) };
}

// The search payload of the filter form's state.
function searchPayload(type, state, schema, after) {
  const payload = { type, _limit: PAGE_SIZE, _after: after, _sortOrder: state.order };
  if (state.orderBy) payload._orderBy = state.orderBy;
  if (state.deleted !== "all") payload.deleted = state.deleted === "deleted";
  if (state.id) payload.id = state.id;
  if (state.from) payload["dateServerModified>="] = new Date(state.from).getTime();
  if (state.to) payload["dateServerModified<"] = new Date(state.to).getTime();
  if (state.text) payload.text = state.text;
  const where = {};
  for (const { property, comparison, value } of state.conditions) {
    const valueType = schema.valueType(property);
    let operand;
    if (comparison === "exists") operand = value === "true";
    else if (comparison === "in") operand = value.split(",").map((v) => parseValue(valueType, v.trim()));
    else operand = parseValue(valueType, value);
    where[property] = { ...(where[property] ?? {}), [comparison]: operand };
  }
  if (Object.keys(where).length) payload.where = where;
  return payload;
}

const COMPARISONS = ["eq", "ne", "lt", "lte", "gt", "gte", "in", "exists"];

export async function typePage(main, type) {
  replace(main, h("h2", {}, type), loading());
  const schema = await Schema.load();
  // The type's own properties; any declared name when the schema names none for the type, since
  // a property name is looked up whatever the item's type.
  const own = schema.propertiesOf(type);
  const declared = own.length ? own : [...schema.valueTypes.keys()].sort();
  const columns = own.slice(0, 4);
  const state = { deleted: "live", order: "Desc", orderBy: "", id: "", from: "", to: "", text: "",
    conditions: [] };
  let cursors = [""];  // the cursor of each page shown so far; the last is the current page's
  const results = h("div", { "aria-live": "polite" });
  const status = h("div", { role: "status" });

  const field = (id, label, control) => [h("label", { for: id }, label), control];
  const bind = (control, key) => {
    control.addEventListener("change", () => { state[key] = control.value; });
    return control;
  };
  const deleted = bind(h("select", { id: "f-deleted" }, [["live", "Live"], ["deleted", "Deleted"],
    ["all", "Live and deleted"]].map(([v, t]) => h("option", { value: v }, t))), "deleted");
  const orderBy = bind(h("select", { id: "f-order-by" }, h("option", { value: "" }, "Last change"),
    declared.map((p) => h("option", { value: p }, p))), "orderBy");
  const order = bind(h("select", { id: "f-order" }, h("option", { value: "Desc" }, "Newest first / descending"),
    h("option", { value: "Asc" }, "Oldest first / ascending")), "order");
  const conditionRows = h("div", { className: "conditions" });

  function addCondition() {
    const condition = { property: declared[0] ?? "", comparison: "eq", value: "" };
    state.conditions.push(condition);
    const n = state.conditions.length;
    const property = h("select", { "aria-label": `Condition ${n} property`,
      on: { change: () => { condition.property = property.value; } } },
    declared.map((p) => h("option", { value: p }, p)));
    const comparison = h("select", { "aria-label": `Condition ${n} comparison`,
      on: { change: () => { condition.comparison = comparison.value; } } },
    COMPARISONS.map((c) => h("option", { value: c }, c)));
    const value = h("input", { "aria-label": `Condition ${n} value`, autocomplete: "off",
      on: { input: () => { condition.value = value.value; } } });
    const row = h("div", { className: "condition" }, property, comparison, value,
      h("button", { type: "button", "aria-label": `Remove condition ${n}`, on: { click: () => {
        state.conditions.splice(state.conditions.indexOf(condition), 1);
        row.remove();
      } } }, "×"));
    conditionRows.append(row);
    value.focus();
  }

  async function show() {
    replace(results, loading());
    const page = await call("search", searchPayload(type, state, schema, cursors.at(-1)));
    const rows = page.items.map((item) => h("tr", {},
      h("td", {}, itemLink(item.id)),
      columns.map((p) => h("td", {}, showValue(schema.valueType(p), item[p]))),
      h("td", {}, localTime(item.dateServerModified)),
      h("td", {}, item.deleted ? h("span", { className: "badge warn" }, "deleted") : "")));
    const previous = h("button", { type: "button", disabled: cursors.length < 2, on: { click: () => {
      cursors.pop();
      attempt(status, previous, show);
    } } }, "Previous page");
    const next = h("button", { type: "button", disabled: page._after === null, on: { click: () => {
      cursors.push(page._after);
      attempt(status, next, show);
    } } }, "Next page");
    replace(results,
      rows.length ? table(["Id", ...columns, "Last change", ""], rows) : empty(`No ${type} item matches.`),
      h("div", { className: "actions" }, previous, h("span", { className: "muted" }, `Page ${cursors.length}`), next));
  }

  const apply = h("button", { type: "submit" }, "Search");
  const form = h("form", { className: "filters", on: { submit: (event) => {
    event.preventDefault();
    cursors = [""];
    attempt(status, apply, show);
  } } },
  h("div", { className: "fields" },
    field("f-deleted", "Items", deleted),
    field("f-id", "Id", bind(h("input", { id: "f-id", autocomplete: "off" }), "id")),
    field("f-from", "Changed from", bind(h("input", { id: "f-from", type: "datetime-local", step: "1" }), "from")),
    field("f-to", "Changed before", bind(h("input", { id: "f-to", type: "datetime-local", step: "1" }), "to")),
    field("f-text", "Words", bind(h("input", { id: "f-text", type: "search", autocomplete: "off" }), "text")),
    field("f-order-by", "Order by", orderBy),
    field("f-order", "Order", order)),
  h("fieldset", {}, h("legend", {}, "Property conditions"), conditionRows,
    h("button", { type: "button", disabled: declared.length === 0, on: { click: addCondition } }, "Add condition")),
  h("div", { className: "actions" }, apply));

  replace(main, h("h2", {}, type), form, status, results);
  await show();
  // A change elsewhere shows on the page being read, at its own place in the order.
  return { changed: (item) => { if (item.type === type) attempt(status, apply, show); } };
}

// One item: its properties, dates, edges, and, for a File, its content.
// `refresh` shows the page again, as the console does on every change it makes.
export async function itemPage(main, id, refresh) {
  replace(main, h("h2", {}, "Item"), loading());
  const [schema, found] = await Promise.all([Schema.load(), call("get_item", id)]);
  if (found.length === 0) {
    replace(main, h("h2", {}, "Item"), empty(`No item has the id ${id}.`));
    return {};
  }
  const item = found[0];
  const status = h("div", { role: "status" });
  const names = [...new Set([...schema.propertiesOf(item.type),
    ...Object.keys(item).filter((k) => !BASE_MEMBERS.includes(k))])].sort();
  // Typing anywhere on the page holds off the redraw a change elsewhere would bring.
  let dirty = false;
  main.addEventListener("input", () => { dirty = true; });

  const inputs = new Map();
  const fields = names.map((name) => {
    const valueType = schema.valueType(name);
    const input = valueInput(valueType, item[name], { id: `p-${name}`, disabled: READ_ONLY.has(name) });
    // What the input showed first: only a value that differs is sent, so that a date shown to the
    // second is not rounded by a save that did not touch it.
    inputs.set(name, { input, valueType, shown: input.value });
    return [h("label", { for: `p-${name}` }, name, h("span", { className: "muted" }, ` ${valueType}`)), input];
  });
  const save = h("button", { type: "submit", disabled: names.length === 0 }, "Save");
  const form = h("form", { className: "fields", on: { submit: (event) => {
    event.preventDefault();
    attempt(status, save, async () => {
      const update = { id, _ifDateServerModified: item.dateServerModified };
      for (const [name, { input, valueType, shown }] of inputs) {
        if (!READ_ONLY.has(name) && input.value !== shown) update[name] = parseValue(valueType, input.value);
      }
      await call("update_item", update);
      await refresh();
    });
  } } }, fields, h("div", { className: "actions" }, save));

  const toggle = h("button", { type: "button", className: item.deleted ? "" : "danger", on: { click: () => {
    attempt(status, toggle, async () => {
      if (item.deleted) await call("update_item", { id, deleted: false, _ifDateServerModified: item.dateServerModified });
      else await call("delete_item", { id, _ifDateServerModified: item.dateServerModified });
      await refresh();
    });
  } } }, item.deleted ? "Restore" : "Delete");

  const dates = h("dl", { className: "dates" },
    h("dt", {}, "Created"), h("dd", {}, localTime(item.dateCreated)),
    h("dt", {}, "Modified"), h("dd", {}, localTime(item.dateModified)),
    h("dt", {}, "Last change on the server"), h("dd", {}, localTime(item.dateServerModified)));

  const edges = h("div", {}, loading());
  replace(main,
    h("h2", {}, h("a", { href: typeHref(item.type) }, item.type), " ", h("span", { className: "id" }, id),
      item.deleted ? h("span", { className: "badge warn" }, "deleted") : null),
    status,
    h("section", {}, h("h3", {}, "Dates"), dates),
    h("section", {}, h("h3", {}, "Properties"),
      names.length ? form : empty(`The schema declares no property for ${item.type}.`)),
    item.type === "File" ? filePanel(item) : null,
    h("section", {}, h("h3", {}, "Edges"), edges),
    h("div", { className: "actions" }, toggle));
  await showEdges(edges, item, refresh);
  return {
    changed: (changed) => {
      if (changed.id === id && changed.dateServerModified !== item.dateServerModified && !dirty) {
        refresh();
      }
    },
  };
}

async function showEdges(container, item, reload) {
  const [outgoing, incoming] = await Promise.all(["Outgoing", "Incoming"].map((direction) =>
    call("get_edges", { item: item.id, direction, expandItems: true, edgeIds: true })));
  const status = h("div", { role: "status" });
  const row = (edge, arrow) => {
    const remove = h("button", { type: "button", className: "danger",
      "aria-label": `Remove edge ${edge.name} to ${edge.item.id}`, on: { click: () => {
        attempt(status, remove, async () => { await call("delete_edge", { id: edge.id }); await reload(); });
      } } }, "Remove");
    return h("tr", {}, h("td", {}, arrow), h("td", {}, edge.name),
      h("td", {}, itemLink(edge.item.id), " ", h("span", { className: "muted" }, edge.item.type ?? "")),
      h("td", {}, remove));
  };
  const rows = [...outgoing.map((e) => row(e, "→")), ...incoming.map((e) => row(e, "←"))];
  const name = h("input", { id: "edge-name", required: true, autocomplete: "off" });
  const target = h("input", { id: "edge-target", required: true, autocomplete: "off" });
  const add = h("button", { type: "submit" }, "Link");
  const form = h("form", { className: "inline", on: { submit: (event) => {
    event.preventDefault();
    attempt(status, add, async () => {
      await call("create_edge", { _source: item.id, _target: target.value, _name: name.value });
      await reload();
    });
  } } },
  h("label", { for: "edge-name" }, "Name"), name,
  h("label", { for: "edge-target" }, "Target item id"), target, add);
  replace(container,
    rows.length ? table(["", "Name", "Other item", ""], rows) : empty("No edge starts or ends here."),
    h("h4", {}, "Link to another item"), form, status);
}
