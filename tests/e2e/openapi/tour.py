#!/usr/bin/python3
"""A tour of every route of a running server, each answer checked against the API document.

    tour.py <base URL> <server's working directory> <docs/openapi.yaml> <owners>

<owners> is a JSON object of owner keys by their part in the tour. The caller,
tests/e2e/openapi_test.cpp, starts the server with `--max-waiters 1`, admits `main`, `restored`,
`rekeyed` and `two_spellings` (not `not_admitted`), and leaves databases under two spellings of
`two_spellings`. The server must serve the document itself; then every answer's status, media
type, headers and body must be what the document says the operation answers, and every
operation must have been met with every status and media type the document gives it. A request
the server served must fit the document's request schema; one whose body did not decode must
not.
"""
import hashlib
import http.client
import io
import json
import os
import socket
import sys
import tarfile
import urllib.parse

import jsonschema
import yaml

KEY = "0" * 63 + "1"
NEW_KEY = "0" * 63 + "2"
# A plugin credential of the right shape that no server issued: it does not decrypt.
FORGED = {"type": "PluginAuth", "data": {"nonce": "0" * 48, "encryptedPermissions": "0" * 96}}
JSON_FAILURES = {"Accept": "application/json"}


class Tour:
    def __init__(self, base, workdir, document_path, owners):
        url = urllib.parse.urlsplit(base)
        self.host, self.port = url.hostname, url.port
        self.workdir = workdir
        self.owners = owners
        self.faults = []
        self.met = set()
        with open(document_path, encoding="utf-8") as f:
            self.source = yaml.safe_load(f)
        self.document = None
        self.resolver = None
        self.operations = {}

    # The exchange.

    def connect(self):
        connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
        connection.connect()
        # Head and body go in two writes: without this each request waits for a delayed ACK.
        connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return connection

    def exchange(self, method, path, body=None, headers=None, chunked=False):
        connection = self.connect()
        try:
            headers = dict(headers or {})
            if chunked:
                connection.putrequest(method, path)
                for name, value in headers.items():
                    connection.putheader(name, value)
                connection.putheader("Transfer-Encoding", "chunked")
                connection.endheaders()
                connection.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
            else:
                connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()

    # What the document says.

    def load_document(self):
        status, headers, body = self.exchange("GET", "/openapi.json")
        self.document = json.loads(body)
        if self.document != self.source:
            self.fault("GET /openapi.json is not docs/openapi.yaml as JSON")
        self.resolver = jsonschema.RefResolver("", self.document)
        for path, item in self.document["paths"].items():
            for method, operation in item.items():
                if method in ("get", "post"):
                    self.operations[operation["operationId"]] = (method.upper(), path, operation)
        self.check("openapi_document", status, headers, body)

    def resolved(self, node):
        while "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def errors(self, schema, value):
        validator = jsonschema.Draft202012Validator(schema, resolver=self.resolver)
        return [f"{'/'.join(map(str, error.absolute_path))}: {error.message}"
                for error in validator.iter_errors(value)]

    def fault(self, text):
        self.faults.append(text)
        print("FAULT:", text, file=sys.stderr)

    # One request and the check of its answer.

    def call(self, operation_id, path_values=None, body=b"", headers=None, chunked=False,
             expect=200):
        method, template, _ = self.operations[operation_id]
        path = template
        for name, value in (path_values or {}).items():
            path = path.replace("{" + name + "}", value)
        status, answer_headers, answer = self.exchange(method, path, body, headers, chunked)
        if status != expect:
            self.fault(f"{method} {path}: status {status}, not {expect}")
        return self.check(operation_id, status, answer_headers, answer)

    def post(self, operation_id, owner, payload, auth=None, headers=None, form="object",
             expect=200):
        """A JSON route's request: the envelope as an object or as the array."""
        auth = auth or {"type": "ClientAuth", "databaseKey": KEY}
        envelope = {"auth": auth, "payload": payload} if form == "object" else [auth, payload]
        headers = {"Content-Type": "application/json", **(headers or {})}
        status, value = self.call(operation_id, {"owner": owner}, json.dumps(envelope).encode(),
                                  headers, expect=expect)
        if status == 200:
            self.request_fits(operation_id, envelope, True)
        return value

    def request_fits(self, operation_id, envelope, fits):
        operation = self.operations[operation_id][2]
        schema = operation["requestBody"]["content"]["application/json"]["schema"]
        errors = self.errors(schema, envelope)
        if fits and errors:
            self.fault(f"{operation_id}: a request the server served does not fit: {errors}")
        if not fits and not errors:
            self.fault(f"{operation_id}: a body the server did not decode fits the document")

    def check(self, operation_id, status, headers, body):
        """The answer against the operation's description; its value (JSON, text or bytes)."""
        where = f"{operation_id} {status}"
        responses = self.operations[operation_id][2]["responses"]
        if str(status) not in responses:
            self.fault(f"{where}: the document gives the operation no such status")
            return status, None
        response = self.resolved(responses[str(status)])
        headers = {name.lower(): value for name, value in headers}
        media = headers.get("content-type", "").split(";")[0].strip().lower()
        content = response.get("content", {})
        if media not in content:
            self.fault(f"{where}: media type {media!r} is not one of {sorted(content)}")
            return status, None
        self.met.add((operation_id, str(status), media))
        for name, header in response.get("headers", {}).items():
            value = headers.get(name.lower())
            if value is None:
                self.fault(f"{where}: no {name} header")
            elif header["schema"].get("type") == "integer" and not value.isdigit():
                self.fault(f"{where}: {name} is {value!r}, not an integer")
        described = content[media]
        schema = described.get("schema", {})
        if media == "application/json":
            value = json.loads(body)
            self.fits(where, schema, value)
            if isinstance(value, dict) and isinstance(value.get("error"), dict):
                if value["error"].get("status") != status:
                    self.fault(f"{where}: a failure that says {value['error'].get('status')}")
            return status, value
        if media == "text/plain":
            text = body.decode("utf-8")
            self.fits(where, schema, text)
            if schema.get("contentMediaType") == "application/json":
                self.fits(where, schema["contentSchema"], json.loads(text))
            return status, text
        if media == "application/x-ndjson":
            text = body.decode("utf-8")
            if text and not text.endswith("\n"):
                self.fault(f"{where}: the last line has no end")
            for line in text.splitlines():
                self.fits(where, described["x-line-schema"], json.loads(line))
            return status, text
        return status, body

    def fits(self, where, schema, value):
        for error in self.errors(schema, value):
            self.fault(f"{where}: {error}")

    # The stream of changes, read while it stays open.

    def open_stream(self, owner):
        connection = self.connect()
        envelope = {"auth": {"type": "ClientAuth", "databaseKey": KEY}, "payload": {"stream": True}}
        self.request_fits("changes", envelope, True)
        connection.request("POST", f"/v3/{owner}/changes", json.dumps(envelope),
                           {"Content-Type": "application/json"})
        response = connection.getresponse()
        buffered = b""
        while b"\ndata: " not in buffered or not buffered.endswith(b"\n\n"):
            piece = response.read1(65536)
            if not piece:
                break
            buffered += piece
        where = f"changes {response.status}"
        media = response.getheader("Content-Type", "").split(";")[0].strip()
        described = self.resolved(self.operations["changes"][2]["responses"]["200"])["content"]
        if response.status != 200 or media not in described:
            self.fault(f"{where}: a stream of {media!r}")
            return connection
        self.met.add(("changes", "200", media))
        for event in buffered.decode("utf-8").split("\n\n")[:-1]:
            if event.startswith(":"):
                continue
            lines = dict(line.split(": ", 1) for line in event.split("\n"))
            if set(lines) != {"id", "data"}:
                self.fault(f"{where}: an event of {sorted(lines)}")
                continue
            self.fits(where, described[media]["x-event-data-schema"], json.loads(lines["data"]))
        return connection

    # The routes' common failures, each in both forms.

    def common_failures(self, operation_id, payload, failing=(None, FORGED)):
        """`failing`: an owner (None: `main`) and a credential that fail it with 500."""
        o = self.owners
        not_a_key = {"type": "ClientAuth", "databaseKey": "not a key"}
        for headers in ({}, JSON_FAILURES):
            self.post(operation_id, o["main"], payload, not_a_key, headers, expect=400)
            self.post(operation_id, o["not_admitted"], payload, None, headers, expect=403)
            self.post(operation_id, o["two_spellings"], payload, None, headers, expect=409)
            self.post(operation_id, failing[0] or o["main"], payload, failing[1], headers,
                      expect=500)
            undecoded = {"auth": {"type": "NoSuchAuth"}, "payload": payload}
            self.request_fits(operation_id, undecoded, False)
            self.call(operation_id, {"owner": o["main"]}, json.dumps(undecoded).encode(), headers,
                      expect=404)

    def raw_failures(self, operation_id, path_values, headers_for_key):
        """The common failures of a route whose body is raw bytes."""
        o = self.owners
        for form in ({}, JSON_FAILURES):
            cases = [
                (o["main"], headers_for_key("not-a-key"), 400, False),
                (o["not_admitted"], headers_for_key(KEY), 403, False),
                (o["main"], headers_for_key(KEY), 404, True),  # no Content-Length
                (o["two_spellings"], headers_for_key(KEY), 409, False),
            ]
            for owner, (values, headers), expect, chunked in cases:
                self.call(operation_id, {"owner": owner, **path_values, **values}, b"bytes",
                          {**headers, **form}, chunked, expect)

    # The tour.

    def run(self):
        self.load_document()
        self.call("version")
        self.call("health")
        # A data directory that takes no new file: unhealthy until it is back.
        files = os.path.join(self.workdir, "data", "files")
        os.rename(files, files + ".away")
        try:
            with open(files, "w"):
                pass
            self.call("health", expect=503)
        finally:
            os.remove(files)
            os.rename(files + ".away", files)
        o = self.owners
        main = o["main"]

        # The schema, items, an update and a deletion under their conditions.
        for name, value_type in (("name", "Text"), ("age", "Integer"), ("content", "Text")):
            self.post("create_item", main, {"type": "ItemPropertySchema", "itemType": "Person",
                                            "propertyName": name, "valueType": value_type})
        ada = self.post("create_item", main, {"type": "Person", "id": "person-ada", "name": "Ada",
                                              "age": 36, "dateCreated": None, "_restored": False})
        self.post("create_item", main, {"type": "Person", "id": "person-bob"}, form="array")
        [item] = self.post("get_item", main, ada)
        written = self.post("update_item", main, {"id": ada, "name": "Ada Lovelace",
                                                  "_ifDateServerModified":
                                                      item["dateServerModified"]})
        self.post("update_item", main, {"id": ada, "_ifDateServerModified": 1}, expect=409)
        self.post("update_item", main, {"id": "no-such-item"}, headers=JSON_FAILURES, expect=404)
        self.post("update_item", main, {"id": ada, "colour": "red"}, expect=400)
        self.post("create_item", main, {"type": "Person", "id": "a b"}, headers=JSON_FAILURES,
                  expect=400)
        self.post("get_item", main, "no-such-item")
        self.post("delete_item", main, "person-bob")
        self.post("delete_item", main, {"id": ada, "_ifDateServerModified":
                                        written["dateServerModified"]})
        self.post("delete_item", main, {"id": ada, "_ifDateServerModified": 1}, expect=409)

        # Edges, in every form of their payloads.
        edge = self.post("create_edge", main, {"_source": ada, "_target": "person-bob",
                                               "_name": "knows"})
        self.post("create_edge", main, [ada, "person-bob", "likes"], form="array")
        self.post("create_edge", main, [ada, "nobody-at-all", "likes"], expect=404)
        self.post("get_edges", main, {"item": ada, "direction": "Outgoing", "expandItems": True,
                                      "edgeIds": True})
        self.post("get_edges", main, [ada, {"Incoming": None}, False])
        self.post("delete_edge", main, {"id": edge})
        self.post("delete_edge", main, {"_source": ada, "_target": "person-bob", "_name": "likes"})
        self.post("delete_edge", main, {"id": edge, "_source": ada}, headers=JSON_FAILURES,
                  expect=400)

        # A bulk in both forms.
        self.post("bulk", main, {
            "createItems": [{"type": "Person", "id": "person-carol", "name": "Carol"},
                            {"type": "Edge", "id": "edge-carol-bob", "_source": "person-carol",
                             "_target": "person-bob", "_name": "knows"}],
            "updateItems": [{"id": "person-carol", "age": 40}],
            "deleteItems": [{"id": "person-bob"}],
            "deleteEdges": [{"id": "edge-carol-bob"}],
            "createEdges": [{"_source": "person-carol", "_target": ada, "_name": "knows"}]})
        self.post("bulk", main, [[{"type": "Person", "id": "person-dan"}], [{"id": "person-dan",
                                                                             "age": 1}]])
        self.post("bulk", main, {"deleteItems": [{"id": "person-dan", "_ifDateServerModified": 1}]},
                  expect=409)

        counted = self.post("item_types", main, {})
        assert {"type": "Person", "items": 4, "deleted": 2} in counted["types"], counted

        # Search in its answers' three forms, and full-text search.
        self.post("full_text_properties", main, {"properties": ["content"]})
        self.post("full_text_properties", main, {"properties": ["age"]}, expect=400)
        self.post("create_item", main, {"type": "Person", "content": "call the dentist"})
        self.post("search", main, {})
        where = {"age": {"gte": 30, "lt": 50}, "name": {"exists": True}}
        self.post("search", main, {"type": "Person", "deleted": False, "where": where,
                                   "_sortOrder": {"Desc": None}})
        page = self.post("search", main, {"_orderBy": "name", "_limit": 1, "_after": ""})
        self.post("search", main, {"_orderBy": "name", "_limit": 1, "_after": page["_after"]})
        self.post("search", main, {"text": "dentist", "snippet": True})
        self.post("search", main, {"count": True, "dateServerModified>=": 0})
        self.post("search", main, {"colour": "red"}, expect=400)

        # Changes: a page, a long poll that finds nothing, a stream, and a wait refused meanwhile.
        self.post("changes", main, {"since": None, "limit": 2, "types": ["Person"]})
        latest = self.post("changes", main, {})["next"]
        self.post("changes", main, {"since": latest, "waitMs": 1})
        self.post("changes", main, {"since": "not a cursor"}, headers=JSON_FAILURES, expect=400)
        stream = self.open_stream(main)
        for headers in ({}, JSON_FAILURES):
            self.post("changes", main, {"since": latest, "waitMs": 1000}, headers=headers,
                      expect=503)
        stream.close()

        # A file: declared, uploaded, read; and the upload's own refusals.
        content = b"the content of a file"
        sha = hashlib.sha256(content).hexdigest()
        self.post("create_item", main, {"type": "File", "sha256": sha})
        upload = {"owner": main, "key": KEY, "sha256": sha}
        octets = {"Content-Type": "application/octet-stream"}
        self.call("upload_file", {**upload, "sha256": hashlib.sha256(b"x").hexdigest()}, content,
                  octets, expect=400)
        self.call("upload_file", upload, content, octets)
        self.call("upload_file", upload, content, octets, expect=409)
        for headers in ({}, JSON_FAILURES):
            self.call("upload_file", {**upload, "sha256": "zz"}, content, headers, expect=500)
        self.raw_failures("upload_file", {"sha256": sha}, lambda key: ({"key": key}, octets))
        self.post("get_file", main, {"sha256": sha})
        self.post("get_file", main, [sha], form="array")
        self.post("get_file", main, {"sha256": hashlib.sha256(b"x").hexdigest()}, expect=500)

        # Purge, by ids and by date.
        self.post("purge", main, {"ids": ["person-bob"], "deletedBefore": None})
        self.post("purge", main, {"deletedBefore": 0})
        self.post("purge", main, {"ids": ["person-carol"]}, expect=409)
        self.post("purge", main, {}, headers=JSON_FAILURES, expect=400)

        # The owner whole: an export, a backup, and the backup restored as another owner.
        self.post("export", main, {})
        archive = self.post("backup", main, {"ignored": True})
        with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
            if "manifest.json" not in tar.getnames():
                self.fault("backup: an archive without its manifest")
        restore = {"owner": o["restored"]}
        key = {"Authorization": f"Bearer {KEY}"}
        # Where a restore stages its archive, taken by a file.
        staging = os.path.join(self.workdir, "data", "restore")
        if os.path.isdir(staging):
            os.rmdir(staging)
        with open(staging, "w"):
            pass
        for headers in ({}, JSON_FAILURES):
            self.call("restore", restore, archive, {**key, **headers}, expect=500)
        os.remove(staging)
        self.call("restore", restore, b"not an archive", key, expect=400)
        self.call("restore", restore, archive, {}, expect=400)  # no key
        self.raw_failures("restore", {}, lambda text: ({}, {"Authorization": f"Bearer {text}"}))
        self.call("restore", restore, archive, key)
        self.call("restore", restore, archive, key, expect=409)  # it has a database now

        # A new key; the old one no longer opens the database.
        rekeyed = o["rekeyed"]
        self.post("create_item", rekeyed, {"type": "Note"})
        self.post("change_key", rekeyed, {"newDatabaseKey": NEW_KEY})
        self.post("change_key", rekeyed, {"newDatabaseKey": KEY}, FORGED, expect=403)

        payloads = {
            "create_item": {"type": "Note"}, "get_item": "person-ada", "bulk": {},
            "update_item": {"id": "person-ada"}, "delete_item": "person-ada",
            "purge": {"ids": []}, "search": {}, "changes": {}, "item_types": {},
            "full_text_properties": {},
            "change_key": {"newDatabaseKey": NEW_KEY},
            "get_edges": {"item": "person-ada", "direction": "Outgoing", "expandItems": False},
            "create_edge": {"_source": "person-ada", "_target": "person-ada", "_name": "self"},
            "delete_edge": {"id": "no-such-edge"}, "get_file": {"sha256": sha}, "backup": {},
            "export": {},
        }
        for operation_id, payload in payloads.items():
            # A plugin credential never reaches a key change: the old key fails it instead.
            failing = (rekeyed, None) if operation_id == "change_key" else (None, FORGED)
            self.common_failures(operation_id, payload, failing)
        # A plugin credential's data in its array form decodes as the object does.
        self.post("search", main, {}, {**FORGED, "data": [FORGED["data"]["nonce"],
                                                          FORGED["data"]["encryptedPermissions"]]},
                  expect=500)
        self.report()

    def report(self):
        expected = set()
        for operation_id, (_, _, operation) in self.operations.items():
            for status, response in operation["responses"].items():
                for media in self.resolved(response).get("content", {}):
                    expected.add((operation_id, status, media))
        for operation_id, status, media in sorted(expected - self.met):
            self.fault(f"{operation_id} answered no {status} as {media} on the tour")
        print(f"{len(self.met)} answers of {len(self.operations)} operations checked, "
              f"{len(self.faults)} faults")


def main(base, workdir, document_path, owners):
    tour = Tour(base, workdir, document_path, json.loads(owners))
    tour.run()
    return 1 if tour.faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
