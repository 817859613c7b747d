// One item: its dates, its properties in inputs typed by the schema, its edges to and from other
// items, and, for a File, its content; deleted (marked) and restored from here.

import {
  attempt, button, deletedBadge, empty, form, h, itemLink, loading, localTime, replace, table,
  typeLink,
} from "./dom.js";
import { filePanel } from "./files.js";
import { Schema } from "./schema.js";
import { call } from "./session.js";
import { parseValue, valueInput } from "./values.js";

const BASE_MEMBERS = ["id", "type", "dateCreated", "dateModified", "dateServerModified", "deleted"];
// Kept by the server for a stored file; shown, never edited.
const READ_ONLY = new Set(["key", "nonce"]);

// `refresh` shows the page again, as the console does after every change it makes. Each write
// names the item's dateServerModified as read, so that one made elsewhere meanwhile is refused
// (409) rather than overwritten.
export async function itemPage(main, id, refresh) {
  replace(main, h("h2", {}, "Item"), loading());
  const [schema, found] = await Promise.all([Schema.load(), call("get_item", id)]);
  if (found.length === 0) {
    replace(main, h("h2", {}, "Item"), empty(`No item has the id ${id}.`));
    return {};
  }
  const item = found[0];
  const ifUnchanged = { _ifDateServerModified: item.dateServerModified };
  const status = h("div", { role: "status" });
  // Typing anywhere on the page holds off the redraw a change elsewhere would bring.
  let typing = false;
  main.addEventListener("input", () => { typing = true; });

  const names = [...new Set([...schema.propertiesOf(item.type),
    ...Object.keys(item).filter((k) => !BASE_MEMBERS.includes(k))])].sort();
  const inputs = names.map((name) => {
    const valueType = schema.valueType(name);
    const input = valueInput(valueType, item[name],
      { id: `p-${name}`, disabled: READ_ONLY.has(name) });
    // What the input showed first: only a value that differs is sent, so that a date shown to
    // the second is not rounded by a save that did not touch it.
    return { name, valueType, input, shown: input.value };
  });
  const save = h("button", { type: "submit", disabled: names.length === 0 }, "Save");
  const properties = form({ className: "fields" }, () => attempt(status, save, async () => {
    const update = { id, ...ifUnchanged };
    for (const { name, valueType, input, shown } of inputs) {
      if (!READ_ONLY.has(name) && input.value !== shown) {
        update[name] = parseValue(valueType, input.value);
      }
    }
    await call("update_item", update);
    await refresh();
  }), inputs.map(({ name, valueType, input }) => [
    h("label", { for: input.id }, name, h("span", { className: "muted" }, ` ${valueType}`)), input,
  ]), h("div", { className: "actions" }, save));

  const toggle = button(item.deleted ? "Restore" : "Delete", () => {
    attempt(status, toggle, async () => {
      if (item.deleted) await call("update_item", { id, deleted: false, ...ifUnchanged });
      else await call("delete_item", { id, ...ifUnchanged });
      await refresh();
    });
  }, { className: item.deleted ? "" : "danger" });

  const dates = h("dl", { className: "dates" },
    h("dt", {}, "Created"), h("dd", {}, localTime(item.dateCreated)),
    h("dt", {}, "Modified"), h("dd", {}, localTime(item.dateModified)),
    h("dt", {}, "Last change on the server"), h("dd", {}, localTime(item.dateServerModified)));
  const edges = h("div", {}, loading());
  replace(main,
    h("h2", {}, typeLink(item.type), " ",
      h("span", { className: "id" }, id), deletedBadge(item)),
    status,
    h("section", {}, h("h3", {}, "Dates"), dates),
    h("section", {}, h("h3", {}, "Properties"),
      names.length ? properties : empty(`The schema declares no property for ${item.type}.`)),
    item.type === "File" ? filePanel(item) : null,
    h("section", {}, h("h3", {}, "Edges"), edges),
    h("div", { className: "actions" }, toggle));
  await showEdges(edges, item, refresh);
  return {
    changed: (changed) => {
      if (changed.id === id && changed.dateServerModified !== item.dateServerModified && !typing) {
        refresh();
      }
    },
  };
}

async function showEdges(container, item, refresh) {
  const [outgoing, incoming] = await Promise.all(["Outgoing", "Incoming"].map((direction) =>
    call("get_edges", { item: item.id, direction, expandItems: true, edgeIds: true })));
  const status = h("div", { role: "status" });
  const row = (edge, arrow) => {
    const remove = button("Remove", () => attempt(status, remove, async () => {
      await call("delete_edge", { id: edge.id });
      await refresh();
    }), { className: "danger", "aria-label": `Remove edge ${edge.name} to ${edge.item.id}` });
    return h("tr", {}, h("td", {}, arrow), h("td", {}, edge.name),
      h("td", {}, itemLink(edge.item.id), " ",
        h("span", { className: "muted" }, edge.item.type ?? ""), deletedBadge(edge.item)),
      h("td", {}, remove));
  };
  const rows = [...outgoing.map((e) => row(e, "→")), ...incoming.map((e) => row(e, "←"))];
  const name = h("input", { id: "edge-name", required: true, autocomplete: "off" });
  const target = h("input", { id: "edge-target", required: true, autocomplete: "off" });
  const add = h("button", { type: "submit" }, "Link");
  const link = form({ className: "inline" }, () => attempt(status, add, async () => {
    await call("create_edge", { _source: item.id, _target: target.value, _name: name.value });
    await refresh();
  }), h("label", { for: "edge-name" }, "Name"), name,
  h("label", { for: "edge-target" }, "Target item id"), target, add);
  replace(container,
    rows.length ? table(["", "Name", "Other item", ""], rows)
      : empty("No edge starts or ends here."),
    h("h4", {}, "Link to another item"), link, status);
}
