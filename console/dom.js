// Building the page: elements, local dates, messages. No owner data is kept here.

// Attributes with no writable property of the same name.
const ATTRIBUTES = new Set(["for", "role", "list"]);

// h("a", {href: "#/"}, "text", child...): attributes are set as properties, or as attributes for
// names with a dash (aria-*, data-*) and those above; "on" maps events to handlers. Text
// children are never parsed as HTML, so item values cannot inject markup.
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "on") {
      for (const [event, handler] of Object.entries(value)) {
        element.addEventListener(event, handler);
      }
    } else if (name.includes("-") || ATTRIBUTES.has(name)) {
      element.setAttribute(name, value === true ? "" : String(value));
    } else {
      element[name] = value;
    }
  }
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

export function replace(parent, ...children) {
  parent.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined));
}

// A date of the server (milliseconds since the epoch, UTC) in the browser's local time, with the
// value as stored on hover.
// A stored date may lie beyond the years a browser's dates reach (±275,000): it shows as stored.
export function localTime(ms) {
  if (typeof ms !== "number") return h("span", { className: "muted" }, "—");
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return h("span", {}, String(ms));
  return h("time", { dateTime: date.toISOString(), title: `${ms} (${date.toISOString()})` },
    date.toLocaleString());
}

// The value of a datetime-local input for `ms`, in local time ("" beyond a browser's dates),
// and back.
export function toLocalInput(ms) {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "";
  const pad = (n) => String(n).padStart(2, "0");
  return `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-` +
    `${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}:` +
    `${pad(date.getSeconds())}`;
}
export function fromLocalInput(text) {
  const ms = new Date(text).getTime();
  if (Number.isNaN(ms)) throw new Error(`Not a date: ${text}`);
  return ms;
}

export function failure(error) {
  return h("p", { className: "failure", role: "alert" }, error.message || String(error));
}

export function empty(text) {
  return h("p", { className: "empty" }, text);
}

export function loading() {
  return h("p", { className: "muted", role: "status" }, "Loading…");
}

// A table that scrolls sideways on a narrow screen rather than widening the page.
export function table(headings, rows) {
  return h("div", { className: "table" },
    h("table", {},
      h("thead", {}, h("tr", {}, headings.map((text) => h("th", { scope: "col" }, text)))),
      h("tbody", {}, rows)));
}

export function itemLink(id) {
  return h("a", { href: `#/item/${encodeURIComponent(id)}`, className: "id" }, id);
}

export const typeHref = (type) => `#/type/${encodeURIComponent(type)}`;

export function typeLink(type) {
  return h("a", { href: typeHref(type) }, type);
}

// Runs `action` for a button or form, showing its failure in `status` and keeping the control
// from being used twice while it runs.
export async function attempt(status, control, action) {
  control.disabled = true;
  replace(status);
  try {
    await action();
  } catch (error) {
    replace(status, failure(error));
  } finally {
    control.disabled = false;
  }
}

export function button(text, action, attributes = {}) {
  return h("button", { type: "button", ...attributes, on: { click: action } }, text);
}

// A form whose submission runs `action` in the page, never as a navigation.
export function form(attributes, action, ...children) {
  return h("form", { ...attributes, on: { submit: (event) => {
    event.preventDefault();
    action();
  } } }, ...children);
}

export function deletedBadge(item) {
  return item.deleted ? h("span", { className: "badge warn" }, "deleted") : null;
}
