// The owner's credentials and every request made with them.
//
// The owner key and the database key live in this module's closure only: never in storage, a
// cookie, the URL or the page, and not reachable from `window`. They leave the tab only inside
// requests to this server (the page's Content-Security-Policy allows no other destination).
// lock() drops them and ends the requests under way; a reload or a closed tab forgets them too,
// since nothing else holds them. JavaScript cannot overwrite a text, so the texts themselves
// stay in the tab's memory until its garbage collector takes them.

let credentials = null;
let requests = new AbortController();

export class Failure extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export function signIn(owner, databaseKey) {
  // The owner key names a path segment: only hexadecimal text can never reach another route.
  if (!/^[0-9a-fA-F]+$/.test(owner)) {
    throw new Failure(0, "owner", "The owner key is hexadecimal text");
  }
  if (databaseKey === "") throw new Failure(0, "key", "The database key is missing");
  credentials = { owner, databaseKey };
  requests = new AbortController();
}

export function signedIn() {
  return credentials !== null;
}

export function lock() {
  credentials = null;
  requests.abort();
}

function current() {
  if (!credentials) throw new Failure(0, "locked", "The console is locked");
  return credentials;
}

async function failureOf(answer) {
  const text = await answer.text();
  try {
    const { error } = JSON.parse(text);
    const detail = error.detail ? ` (${error.detail})` : "";
    return new Failure(answer.status, error.code, `${error.message}${detail}`);
  } catch {
    return new Failure(answer.status, "", text || `HTTP ${answer.status}`);
  }
}

async function send(name, init) {
  const answer = await fetch(`/v3/${current().owner}/${name}`, {
    ...init,
    cache: "no-store",
    credentials: "omit",
    signal: requests.signal,
  });
  if (!answer.ok) throw await failureOf(answer);
  return answer;
}

function envelope(payload) {
  const auth = { type: "ClientAuth", databaseKey: current().databaseKey };
  return JSON.stringify({ auth, payload });
}

// A JSON route's answer, or a Failure with the server's text.
export async function call(name, payload) {
  const answer = await send(name, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: envelope(payload),
  });
  return answer.json();
}

export async function upload(sha256, bytes) {
  const answer = await send(`upload_file/-/${sha256}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${current().databaseKey}`, Accept: "application/json" },
    body: bytes,
  });
  return answer.json();
}

export async function download(sha256) {
  const answer = await send("get_file", {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: envelope({ sha256 }),
  });
  return answer.blob();
}

export async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}
