// A typed client of the Quarn HTTP API: openapi-fetch over the types openapi-typescript generates
// from the API document, docs/openapi.yaml (src/schema.ts, made by `npm run generate`). Every
// route is a typed call, `client.POST("/v3/{owner}/search", { params, body })`; this file adds
// only what a generated client cannot know: that failures are worth asking for as JSON, and how a
// raw body goes out.
import createClient, { type Client, type ClientOptions, type Middleware } from "openapi-fetch";

import type { components, paths } from "./schema.js";

export type { components, paths };
export type Schemas = components["schemas"];
export type Item = Schemas["Item"];
export type Credential = Schemas["Credential"];
export type Failure = Schemas["Failure"];
export type FailureCode = Schemas["FailureCode"];
export type QuarnClient = Client<paths>;

// Failures as {"error": {"code", ...}}, unless the caller chose another Accept: a client branches
// on the code, never on a message's text.
const jsonFailures: Middleware = {
  onRequest({ request }) {
    if (!request.headers.has("Accept")) request.headers.set("Accept", "application/json");
    return request;
  },
};

/** A client of one server, `baseUrl` its scheme, host and port. */
export function createQuarnClient(options: ClientOptions & { baseUrl: string }): QuarnClient {
  const client = createClient<paths>(options);
  client.use(jsonFailures);
  return client;
}

/**
 * The class of a call's failure, from the `error` of its answer: undefined when it has none, or
 * when the failure came as text (a request that set another Accept).
 */
export function failureCode(error: Failure | string | undefined): FailureCode | undefined {
  return typeof error === "object" ? error.error.code : undefined;
}

/** The credential of a client that holds the owner's database key. */
export function clientAuth(databaseKey: string): Schemas["ClientAuth"] {
  return { type: "ClientAuth", databaseKey };
}

/**
 * Stores a file's content under its SHA-256 digest (hexadecimal, as the `File` items that name it
 * spell it). The body is the bytes themselves, and the key travels in the path: upload over HTTPS
 * only.
 */
export function uploadFile(
  client: QuarnClient,
  owner: string,
  databaseKey: string,
  sha256: string,
  content: Uint8Array,
) {
  return client.POST("/v3/{owner}/upload_file/{key}/{sha256}", {
    params: { path: { owner, key: databaseKey, sha256 } },
    body: content,
    bodySerializer: (body) => body,
    headers: { "Content-Type": "application/octet-stream" },
  });
}
