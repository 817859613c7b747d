// The item types with their counts, and one type's items a page at a time under the conditions,
// order and words that search takes.

import {
  attempt, button, deletedBadge, empty, failure, form, h, itemLink, loading, localTime, replace,
  table, typeHref, typeLink,
} from "./dom.js";
import { KNOWN_TYPES, Schema } from "./schema.js";
import { call } from "./session.js";
import { parseValue, showValue } from "./values.js";

const PAGE_SIZE = 25;
const COMPARISONS = ["eq", "ne", "lt", "lte", "gt", "gte", "in", "exists"];

// Runs `action` once changes stop coming for a moment.
function settled(action) {
  let timer;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(action, 500);
  };
}

// The types the owner's items have, with their counts, and those the schema names.
// Changes redraw the counts only, never the form a person may be typing in.
export async function overview(main) {
  const counts = h("div", { "aria-live": "polite" }, loading());
  const known = h("datalist", { id: "known-types" });
  const status = h("div", { role: "status" });
  const typeInput = h("input", { id: "new-type", required: true, autocomplete: "off",
    list: "known-types" });
  const create = h("button", { type: "submit" }, "Create item");
  const list = button("List", () => {
    if (typeInput.value) location.hash = typeHref(typeInput.value);
  });
  const creation = form({ className: "inline" }, () => attempt(status, create, async () => {
    const id = await call("create_item", { type: typeInput.value });
    location.hash = `#/item/${encodeURIComponent(id)}`;
  }), h("label", { for: "new-type" }, "Type"), typeInput, known, create, list);
  replace(main, h("h2", {}, "Item types"), counts,
    h("section", {}, h("h3", {}, "A new item, or the items of a type"), creation, status));

  async function show() {
    const [schema, counted] = await Promise.all([Schema.load(), call("item_types", {})]);
    const declared = schema.itemTypes();
    const byType = new Map(counted.types.map((c) => [c.type, c]));
    // A type the schema names shows with no items yet, so that one can be made.
    for (const type of declared) {
      if (!byType.has(type)) byType.set(type, { type, items: 0, deleted: 0 });
    }
    const found = [...byType.values()].sort((a, b) => (a.type < b.type ? -1 : 1));
    const rows = found.map((c) => h("tr", {}, h("td", {}, typeLink(c.type)),
      h("td", { className: "number" }, c.items - c.deleted),
      h("td", { className: "number" }, c.deleted)));
    const types = [...new Set([...byType.keys(), ...KNOWN_TYPES])].sort();
    replace(counts, rows.length ? table(["Type", "Items", "Deleted"], rows)
      : empty("This database holds no items yet."));
    replace(known, types.map((t) => h("option", { value: t })));
  }
  await show();
  return { changed: settled(() => show().catch((error) => replace(counts, failure(error)))) };
}

// The search payload of the filter form's state, for the page after the cursor `after`.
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
    const typed = (text) => parseValue(schema.valueType(property), text.trim());
    let operand;
    if (comparison === "exists") operand = value.trim() === "true";
    else if (comparison === "in") operand = value.split(",").map(typed);
    else operand = typed(value);
    where[property] = { ...(where[property] ?? {}), [comparison]: operand };
  }
  if (Object.keys(where).length) payload.where = where;
  return payload;
}

// A select whose choices are [value, text] pairs.
function select(choices, attributes = {}) {
  return h("select", attributes,
    choices.map(([value, text]) => h("option", { value }, text)));
}

export async function typePage(main, type) {
  replace(main, h("h2", {}, type), loading());
  const schema = await Schema.load();
  // The type's own properties; any declared name when the schema names none for the type, since
  // a property name is looked up whatever the item's type.
  const own = schema.propertiesOf(type);
  const declared = own.length ? own : [...schema.valueTypes.keys()].sort();
  const columns = own.slice(0, 4);
  const state = { deleted: "live", order: "Desc", orderBy: "", id: "", from: "", to: "",
    text: "", conditions: [] };
  let cursors = [""];  // the cursor of each page shown so far; the last is the current page's
  const results = h("div", { "aria-live": "polite" });
  const status = h("div", { role: "status" });
  const apply = h("button", { type: "submit" }, "Search");

  // A labelled control that keeps state[key] as it changes ("input" comes before the submission
  // that Enter makes, and from a select too).
  const field = (key, label, control) => {
    control.id = `f-${key}`;
    control.addEventListener("input", () => { state[key] = control.value; });
    return [h("label", { for: control.id }, label), control];
  };
  const input = (attributes = {}) => h("input", { autocomplete: "off", ...attributes });

  const conditionRows = h("div", { className: "conditions" });
  function addCondition() {
    const condition = { property: declared[0], comparison: "eq", value: "" };
    state.conditions.push(condition);
    const n = state.conditions.length;
    const keep = (key) => ({ input: (event) => { condition[key] = event.target.value; } });
    const value = input({ "aria-label": `Condition ${n} value`, on: keep("value") });
    const row = h("div", { className: "condition" },
      select(declared.map((p) => [p, p]),
        { "aria-label": `Condition ${n} property`, on: keep("property") }),
      select(COMPARISONS.map((c) => [c, c]),
        { "aria-label": `Condition ${n} comparison`, on: keep("comparison") }),
      value,
      button("×", () => {
        state.conditions.splice(state.conditions.indexOf(condition), 1);
        row.remove();
      }, { "aria-label": `Remove condition ${n}` }));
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
      h("td", {}, deletedBadge(item))));
    const previous = button("Previous page", () => {
      cursors.pop();
      attempt(status, previous, show);
    }, { disabled: cursors.length < 2 });
    const next = button("Next page", () => {
      cursors.push(page._after);
      attempt(status, next, show);
    }, { disabled: page._after === null });
    replace(results,
      rows.length ? table(["Id", ...columns, "Last change", ""], rows)
        : empty(`No ${type} item matches.`),
      h("div", { className: "actions" },
        previous, h("span", { className: "muted" }, `Page ${cursors.length}`), next));
  }

  const fields = h("div", { className: "fields" },
    field("deleted", "Items",
      select([["live", "Live"], ["deleted", "Deleted"], ["all", "Live and deleted"]])),
    field("id", "Id", input()),
    field("from", "Changed from", input({ type: "datetime-local", step: "1" })),
    field("to", "Changed before", input({ type: "datetime-local", step: "1" })),
    field("text", "Words", input({ type: "search" })),
    field("orderBy", "Order by", select([["", "Last change"], ...declared.map((p) => [p, p])])),
    field("order", "Order",
      select([["Desc", "Newest first / descending"], ["Asc", "Oldest first / ascending"]])));
  const filters = form({ className: "filters" }, () => {
    cursors = [""];
    attempt(status, apply, show);
  }, fields,
  h("fieldset", {}, h("legend", {}, "Property conditions"), conditionRows,
    button("Add condition", addCondition, { disabled: declared.length === 0 })),
  h("div", { className: "actions" }, apply));

  replace(main, h("h2", {}, type), filters, status, results);
  await show();
  // A change elsewhere shows on the page being read, at its own place in the order.
  return { changed: (item) => { if (item.type === type) attempt(status, apply, show); } };
}
