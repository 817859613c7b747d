// Property values by their declared type: the input that edits one, and the JSON value it gives.

import { fromLocalInput, h, localTime, toLocalInput } from "./dom.js";

export const VALUE_TYPES = ["Text", "Integer", "Real", "Bool", "DateTime"];

// An input for a value of `valueType`, showing `value` (undefined: none).
export function valueInput(valueType, value, attributes = {}) {
  const has = value !== undefined && value !== null;
  switch (valueType) {
    case "Bool":
      return h("select", attributes,
        h("option", { value: "", selected: !has }, "(none)"),
        h("option", { value: "true", selected: value === true }, "true"),
        h("option", { value: "false", selected: value === false }, "false"));
    case "Integer":
    case "Real":
      return h("input", { ...attributes, type: "number", step: valueType === "Real" ? "any" : "1",
        value: has ? String(value) : "" });
    case "DateTime": {
      const input = h("input", { ...attributes, type: "datetime-local", step: "1",
        value: has ? toLocalInput(value) : "" });
      if (has) input.title = `${value}`;
      return input;
    }
    default:
      return h("input", { ...attributes, type: "text", value: has ? String(value) : "" });
  }
}

// The JSON value of an input's text for `valueType`; null for an empty input (no value).
export function parseValue(valueType, text) {
  if (text === "") return null;
  switch (valueType) {
    case "Bool":
      return text === "true";
    case "Integer":
      if (!/^-?\d+$/.test(text)) throw new Error(`Not an integer: ${text}`);
      return Number(text);
    case "Real": {
      const number = Number(text);
      if (!Number.isFinite(number)) throw new Error(`Not a number: ${text}`);
      return number;
    }
    case "DateTime":
      return fromLocalInput(text);
    default:
      return text;
  }
}

// The value as a person reads it in a list.
export function showValue(valueType, value) {
  if (value === undefined || value === null) return "";
  if (valueType === "DateTime" && typeof value === "number") {
    return localTime(value);
  }
  return String(value);
}
