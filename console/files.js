// Stored files: the File items, an upload that declares and sends a file in one go, and the
// download of a file's content, checked against its digest.

import {
  attempt, button, empty, form, h, itemLink, loading, localTime, replace, table,
} from "./dom.js";
import { call, download, sha256Hex, upload } from "./session.js";

// Sends `bytes` for the File item of their digest, declaring one when none does.
async function store(bytes) {
  const sha256 = await sha256Hex(bytes);
  const declared = await call("search", { type: "File", deleted: false, where: { sha256 } });
  if (declared.length === 0) await call("create_item", { type: "File", sha256 });
  await upload(sha256, bytes);
  return sha256;
}

function fileChooser(label, onChosen) {
  const status = h("div", { role: "status" });
  const input = h("input", { type: "file", id: "file-upload" });
  const send = h("button", { type: "submit" }, "Upload");
  const chooser = form({ className: "inline" }, () => {
    if (!input.files.length) return;
    attempt(status, send, async () => {
      const sha256 = await store(await input.files[0].arrayBuffer());
      await onChosen(sha256);
    });
  }, h("label", { for: "file-upload" }, label), input, send);
  return [chooser, status];
}

function downloadButton(sha256, status) {
  const fetching = button("Download", () => attempt(status, fetching, async () => {
    const blob = await download(sha256);
    const got = await sha256Hex(await blob.arrayBuffer());
    if (got !== sha256.toLowerCase()) {
      throw new Error(`The content read has the digest ${got}, not ${sha256}`);
    }
    const href = URL.createObjectURL(blob);
    const link = h("a", { href, download: `${sha256.slice(0, 16)}.bin` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(href), 60000);
    const done = `Downloaded ${blob.size} bytes, SHA-256 checked.`;
    replace(status, h("p", { className: "done" }, done));
  }));
  return fetching;
}

// The content of one File item, on its page.
export function filePanel(item) {
  const status = h("div", { role: "status" });
  const stored = typeof item.key === "string";
  return h("section", {}, h("h3", {}, "Content"),
    stored ? h("p", {}, "Stored, encrypted. ", downloadButton(item.sha256, status))
      : h("p", { className: "muted" }, "No content was uploaded for this digest yet."),
    status);
}

export async function filesPage(main, refresh) {
  replace(main, h("h2", {}, "Files"), loading());
  const files = await call("search", { type: "File", deleted: false });
  const status = h("div", { role: "status" });
  const rows = files.map((item) => h("tr", {},
    h("td", {}, itemLink(item.id)), h("td", { className: "id" }, item.sha256 ?? ""),
    h("td", {}, typeof item.key === "string" ? downloadButton(item.sha256, status)
      : h("span", { className: "muted" }, "not uploaded")),
    h("td", {}, localTime(item.dateCreated))));
  replace(main, h("h2", {}, "Files"),
    h("section", {}, h("h3", {}, "Upload a file"), fileChooser("File", refresh)),
    h("section", {}, h("h3", {}, "Stored files"),
      rows.length ? table(["Item", "SHA-256", "Content", "Declared"], rows)
        : empty("No file is stored yet."),
      status));
}
