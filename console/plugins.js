// Plugins: the StartPlugin items, each of which started its plugin's container when it was
// created, and a form that starts one.

import {
  attempt, deletedBadge, empty, form, h, itemLink, loading, localTime, replace, table,
} from "./dom.js";
import { call } from "./session.js";

export async function pluginsPage(main, refresh) {
  replace(main, h("h2", {}, "Plugins"), loading());
  const started = await call("search", { type: "StartPlugin", _sortOrder: "Desc" });
  const rows = started.map((item) => h("tr", {},
    h("td", {}, itemLink(item.id)), h("td", {}, item.container ?? ""),
    h("td", {}, item.targetItemId ? itemLink(item.targetItemId) : ""),
    h("td", {}, localTime(item.dateCreated)),
    h("td", {}, deletedBadge(item) ?? h("span", { className: "badge" }, "started"))));
  const status = h("div", { role: "status" });
  const container = h("input", { id: "plugin-container", required: true, autocomplete: "off" });
  const target = h("input", { id: "plugin-target", required: true, autocomplete: "off" });
  const start = h("button", { type: "submit" }, "Start");
  const starting = form({ className: "inline" }, () => attempt(status, start, async () => {
    await call("create_item",
      { type: "StartPlugin", container: container.value, targetItemId: target.value });
    await refresh();
  }),
  h("label", { for: "plugin-container" }, "Image"), container,
  h("label", { for: "plugin-target" }, "Target item id"), target, start);
  replace(main, h("h2", {}, "Plugins"),
    h("p", { className: "muted" }, "Creating a StartPlugin item starts its container once; " +
      "the server keeps no further state of it (its output is in the server's log)."),
    rows.length ? table(["Item", "Image", "Target", "Started", "State"], rows)
      : empty("No plugin was started."),
    h("section", {}, h("h3", {}, "Start a plugin"), starting, status));
}
