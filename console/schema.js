// The owner's schema: its declarations read once per view, and the page that lists and adds them.

import { attempt, empty, form, h, loading, localTime, replace, table, typeLink } from "./dom.js";
import { call } from "./session.js";
import { VALUE_TYPES } from "./values.js";

// The types every owner has, whether or not the schema names them.
export const KNOWN_TYPES = ["ItemPropertySchema", "Edge", "File", "StartPlugin"];

export class Schema {
  constructor(declarations) {
    this.declarations = declarations;
    // A property name has one type for every item type (the server looks it up by name alone).
    this.valueTypes = new Map(declarations.map((d) => [d.propertyName, d.valueType]));
  }

  static async load() {
    const items = await call("search", { type: "ItemPropertySchema", deleted: false });
    items.sort((a, b) => (a.itemType + a.propertyName).localeCompare(b.itemType + b.propertyName));
    return new Schema(items);
  }

  itemTypes() {
    return [...new Set(this.declarations.map((d) => d.itemType))];
  }

  // The properties declared for `itemType`, in name order.
  propertiesOf(itemType) {
    return this.declarations.filter((d) => d.itemType === itemType).map((d) => d.propertyName);
  }

  valueType(propertyName) {
    return this.valueTypes.get(propertyName) ?? "Text";
  }
}

export async function schemaPage(main, refresh) {
  replace(main, h("h2", {}, "Schema"), loading());
  const schema = await Schema.load();
  const status = h("div", { role: "status" });
  const itemType = h("input", { id: "schema-type", required: true, autocomplete: "off",
    list: "schema-types" });
  const name = h("input", { id: "schema-name", required: true, autocomplete: "off",
    pattern: "[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]" });
  const valueType = h("select", { id: "schema-value-type" },
    VALUE_TYPES.map((t) => h("option", { value: t }, t)));
  const submit = h("button", { type: "submit" }, "Declare");
  const declaration = form({ className: "fields" }, () => attempt(status, submit, async () => {
    await call("create_item", { type: "ItemPropertySchema", itemType: itemType.value,
      propertyName: name.value, valueType: valueType.value });
    await refresh();
  }),
  h("label", { for: "schema-type" }, "Item type"), itemType,
  h("datalist", { id: "schema-types" }, schema.itemTypes().map((t) => h("option", { value: t }))),
  h("label", { for: "schema-name" }, "Property"), name,
  h("label", { for: "schema-value-type" }, "Value type"), valueType,
  h("div", { className: "actions" }, submit));

  const rows = schema.declarations.map((d) => h("tr", {},
    h("td", {}, typeLink(d.itemType)),
    h("td", {}, d.propertyName), h("td", {}, d.valueType), h("td", {}, localTime(d.dateCreated))));
  replace(main, h("h2", {}, "Schema"),
    h("p", { className: "muted" }, "A declaration for a type and property that exist replaces " +
      "the earlier one. A property name has one value type for every item type."),
    h("section", {}, h("h3", {}, "Declare a property"), declaration, status),
    h("section", {}, h("h3", {}, "Declared properties"),
      rows.length ? table(["Item type", "Property", "Value type", "Declared"], rows)
        : empty("Nothing is declared yet.")));
}

