// The console's frame: signing in and locking, the navigation between the views (by the
// location's hash, which never holds a key), and the live feed that keeps the views current.

import { failure, form, h, replace } from "./dom.js";
import { filesPage } from "./files.js";
import { itemPage } from "./item.js";
import { Feed, livePage } from "./live.js";
import { pluginsPage } from "./plugins.js";
import { schemaPage } from "./schema.js";
import { call, lock, signIn, signedIn } from "./session.js";
import { overview, typePage } from "./types.js";

const main = document.getElementById("main");
const nav = document.getElementById("nav");
const liveState = document.getElementById("live-state");
let view = {};  // the view shown: its `changed(item)` hears of every change
let feed = null;
let shown = 0;  // counts the views begun, so that a slow one does not replace a later one

function showSignIn() {
  nav.hidden = true;
  const secret = { type: "password", required: true, autocomplete: "off", spellcheck: false };
  const owner = h("input", { ...secret, id: "owner-key", "aria-describedby": "sign-in-note" });
  const key = h("input", { ...secret, id: "database-key" });
  const status = h("div", { role: "status" });
  const submit = h("button", { type: "submit" }, "Sign in");
  const signing = form({ className: "fields sign-in", autocomplete: "off" }, async () => {
    submit.disabled = true;
    replace(status);
    try {
      signIn(owner.value.trim(), key.value.trim());
      // The page keeps no copy: the keys are in the session module's memory alone.
      owner.value = "";
      key.value = "";
      await call("search", { type: "ItemPropertySchema", count: true });
      start();
    } catch (error) {
      lock();
      replace(status, failure(error));
      submit.disabled = false;
    }
  },
  h("label", { for: "owner-key" }, "Owner key"), owner,
  h("label", { for: "database-key" }, "Database key"), key,
  h("div", { className: "actions" }, submit));
  replace(main, h("h2", {}, "Sign in"), signing, status,
    h("p", { id: "sign-in-note", className: "muted" }, "The keys stay in this tab's memory " +
      "only: reloading or closing the tab, or Lock, forgets them. A new owner key creates a " +
      "new, empty database."));
  owner.focus();
}

function start() {
  nav.hidden = false;
  feed = new Feed((item) => view.changed?.(item), (state, reason) => {
    liveState.textContent = state;
    liveState.title = reason ?? "";
  });
  feed.start();
  render();
}

function lockNow() {
  lock();
  feed?.stop();
  feed = null;
  view = {};
  liveState.textContent = "off";
  showSignIn();
}

// `navigated`: the location changed, so the new view takes the focus (a refresh leaves it).
async function render(navigated = true) {
  if (!signedIn()) return showSignIn();
  const serial = ++shown;
  const [, name, ...rest] = location.hash.split("/");
  const argument = decodeURIComponent(rest.join("/"));
  const refresh = () => (serial === shown ? render(false) : undefined);
  for (const link of nav.querySelectorAll("a")) {
    link.toggleAttribute("aria-current", link.getAttribute("href") === `#/${name ?? ""}`);
  }
  // Each view draws into its own element: one that a later view replaced draws unseen.
  const page = h("div");
  replace(main, page);
  const views = {
    "": () => overview(page),
    type: () => typePage(page, argument),
    item: () => itemPage(page, argument, refresh),
    schema: () => schemaPage(page, refresh),
    files: () => filesPage(page, refresh),
    plugins: () => pluginsPage(page, refresh),
    live: () => livePage(page, feed),
  };
  view = {};
  try {
    const shownView = await (views[name ?? ""] ?? views[""])();
    if (serial === shown) view = shownView ?? {};
  } catch (error) {
    if (serial !== shown || !signedIn()) return;
    replace(page, h("h2", {}, "Something went wrong"), failure(error),
      h("p", {}, h("a", { href: "#/" }, "Back to the item types")));
  }
  if (navigated && serial === shown) main.focus({ preventScroll: true });
}

document.getElementById("lock").addEventListener("click", lockNow);
window.addEventListener("hashchange", () => render());
render();
