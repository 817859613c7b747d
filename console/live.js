// The live view: the owner's changes as they commit, read by long polls of the change feed from
// the moment of signing in, whoever made them.

import { deletedBadge, empty, h, itemLink, localTime, replace, table } from "./dom.js";
import { Failure, call } from "./session.js";

const KEPT = 200;
const WAIT_MS = 25000;

export class Feed {
  constructor(onChange, onState) {
    this.changes = [];  // the latest first
    this.onChange = onChange;
    this.onState = onState;
    this.running = false;
  }

  // Follows from the latest change on: a descending search's cursor of its first item is the
  // change feed's cursor at that item.
  async start() {
    this.running = true;
    let since = null;
    try {
      const latest = await call("search", { _sortOrder: "Desc", _limit: 1, _after: "" });
      since = latest.items.length ? latest._after : null;
    } catch (error) {
      this.fail(error);
      return;
    }
    while (this.running) {
      try {
        this.onState("on");
        const page = await call("changes", { since, waitMs: WAIT_MS, limit: 1000 });
        since = page.next;
        for (const item of page.changes) this.record(item);
      } catch (error) {
        if (!this.running || error.name === "AbortError") return;
        this.fail(error);
        // 503: too many waiting requests, come back in the second the server asks for.
        const busy = error instanceof Failure && error.status === 503;
        await new Promise((resolve) => setTimeout(resolve, busy ? 1000 : 5000));
      }
    }
  }

  record(item) {
    this.changes.unshift(item);
    this.changes.length = Math.min(this.changes.length, KEPT);
    this.onChange(item);
  }

  fail(error) {
    this.onState("paused", error.message);
  }

  stop() {
    this.running = false;
    this.changes = [];
  }
}

export function livePage(main, feed) {
  const list = h("div", { "aria-live": "polite" });
  const show = () => {
    const rows = feed.changes.map((item) => h("tr", {},
      h("td", {}, localTime(item.dateServerModified)), h("td", {}, item.type),
      h("td", {}, itemLink(item.id)),
      h("td", {}, deletedBadge(item))));
    replace(list, rows.length ? table(["When", "Type", "Item", ""], rows)
      : empty("No change since you signed in. Changes made here or by other clients appear " +
        "as they happen."));
  };
  show();
  replace(main, h("h2", {}, "Live changes"), list);
  return { changed: show };
}
