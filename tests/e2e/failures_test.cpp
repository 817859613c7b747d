// Failures in both of their forms against the real server: the text every client has always
// read, and, for a request that says "Accept: application/json", the JSON document that names the
// failure's class, with the same status and the same message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace quarn::test {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// Provokes failures on running servers and checks how they are answered. The first test fills a
// server with a schema, items and a stored file, then walks a table that pairs an error code with
// a request and a message; the same request goes out twice, without and with a wish for JSON, and
// both answers are held against the entry error_class gives for the code. The other two tests pin
// down which Accept values switch the form, and compare the error table with the HTTP
// documentation. Requests are built by small helpers and sent later, so the table's state must be
// in place before its loop starts.
const std::string kOwner = "0102";
const std::string kItemId = "0f0e0d0c0b0a09080706050403020100";
// As long as a database key's 64 hex digits and made of valid ones, so it passes the character
// check and fails later, when the existing database is opened with it.
const std::string kOtherKey(64, 'b');

json client_auth(const std::string& key) {
  return {{"type", "ClientAuth"}, {"databaseKey", key}};
}
// Both arguments go in unchecked, so a case can break one stage at a time: 47 digits fail on the
// nonce's length, 48 times 'z' on the hex conversion, and 48 zeros with a sealed text of zeros on
// the decryption.
json plugin_auth(const std::string& nonce, const std::string& sealed) {
  return {{"type", "PluginAuth"}, {"data", {{"nonce", nonce}, {"encryptedPermissions", sealed}}}};
}

// One row of the failure table. The request is sent twice, so it must fail the same way again and
// leave nothing behind that changes its own second answer or a later row.
struct Case {
  ErrorCode code;
  HttpRequest request;
  std::string message;  // the text, or its start when it ends in what the system met ("...")
  // Set for the body that can't be decoded; the other rows expect the JSON error to have no
  // "detail" member at all.
  bool has_detail = false;
};

// Builds the request without sending it. The server's address is fixed here, so choosing between
// the two servers happens when the row is written. Rows that test credentials replace the default
// auth and keep the rest of the body well formed.
HttpRequest json_call(const Server& server, const std::string& owner, const std::string& route,
                      const json& payload, const json& auth = client_auth(kTestKey)) {
  HttpRequest request;
  request.url = server.base_url() + "/v3/" + owner + "/" + route;
  request.body = json{{"auth", auth}, {"payload", payload}}.dump();
  request.headers = {"Content-Type: application/json"};
  return request;
}

// Sends the body and headers exactly as given, with no envelope and no added content type. That
// suits uploads, restores, and JSON routes that are to be refused for their framing, type or
// syntax.
HttpRequest raw_call(const Server& server, const std::string& path, std::string body,
                     std::vector<std::string> headers = {}) {
  HttpRequest request;
  request.url = server.base_url() + path;
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

// Fields are merged over the base item, so a "type" among them would replace "Person".
json person(const json& fields) {
  json item = {{"type", "Person"}};
  item.update(fields);
  return item;
}

json declare(const std::string& name) {
  return {{"type", "ItemPropertySchema"},
          {"itemType", "Person"},
          {"propertyName", name},
          {"valueType", "Text"}};
}

// A trailing "..." turns equality into a prefix test. "Property age is not Text..." accepts
// whatever follows "Text", while "..." alone leaves an empty prefix and accepts any text, though
// the plain form still has to begin with "Failure: ".
bool matches(const std::string& text, const std::string& expected) {
  if (expected.ends_with("...")) return text.starts_with(expected.substr(0, expected.size() - 3));
  return text == expected;
}

TEST(Failures, EveryClassInBothForms) {
  Server server = Server::start({"--non-tls"});
  // A second server that admits owners by hash. Owner "0103" is well formed but not admitted here,
  // whereas "010", with its odd number of digits, is refused as invalid.
  Server admitting = Server::start(
      {"--non-tls"},
      {{"QUARN_OWNER_HASHES", "a12871fee210fb8619291eaea194581cbd2531e4b23759d225f6806923f63222"}});

  // The owner's schema, an item, a File item whose content never came, and a stored file.
  std::string declaration;
  // The id from the last pass stays in declaration, so it names the schema item of "age", which a
  // later row tries to give the type "Banana". Both properties are needed below: "name" for the
  // unknown search condition, "age" for a value of the wrong type and for a full-text choice that
  // is not Text.
  for (const auto& [name, type] : {std::pair{"name", "Text"}, {"age", "Integer"}}) {
    declaration = create_item(server, kOwner,
                              {{"type", "ItemPropertySchema"},
                               {"itemType", "Person"},
                               {"propertyName", name},
                               {"valueType", type}});
  }
  // Rows rely on this item existing and not being deleted: the taken id, the conditional update,
  // the edge ends and the purge.
  create_item(server, kOwner, person({{"id", kItemId}}));
  // Declared but not uploaded, so an upload under this digest gets past the item lookup and fails
  // on the hash. The refused content must not be stored, because a later row expects reading this
  // file to fail.
  const std::string missing = sha256("never uploaded");
  create_item(server, kOwner, {{"type", "File"}, {"sha256", missing}});
  const std::string stored = sha256("stored");
  create_item(server, kOwner, {{"type", "File"}, {"sha256", stored}});
  const std::string upload_path = "/v3/" + kOwner + "/upload_file/" + kTestKey + "/";
  // The "already exists" row depends on this upload, so the test stops here if it fails.
  ASSERT_EQ(send(raw_call(server, upload_path + stored, "stored")).status, 200);
  // A valid get_item body, so rows that use it are refused for their route, method, framing or
  // content type and not for what they carry.
  const std::string envelope_text = envelope(kItemId).dump();

  // A separate owner that has full-text properties. The main owner must stay without them, or its
  // text search would no longer fail as "not chosen".
  const std::string chosen = "0106";
  ASSERT_EQ(send(json_call(server, chosen, "create_item",
                           {{"type", "ItemPropertySchema"},
                            {"itemType", "Note"},
                            {"propertyName", "content"},
                            {"valueType", "Text"}}))
                .status,
            200);
  // Comes after the declaration of "content" as Text, since a property of another type is refused.
  // The inner braces make a JSON array of one name.
  ASSERT_EQ(
      send(json_call(server, chosen, "full_text_properties", {{"properties", {"content"}}})).status,
      200);

  // Chunked framing carries no Content-Length, which is what this row is refused for.
  HttpRequest chunked = raw_call(server, "/v3/0102/get_item", envelope_text);
  chunked.chunked = true;
  HttpRequest read = raw_call(server, "/v3/0102/get_item", envelope_text);
  read.method = "GET";

  // Several classes share the text "Endpoint not found", so the JSON code is what tells them
  // apart. The large body is 5242881 bytes, one more than 5 MiB. The upload nobody declared
  // carries content that matches its digest, which leaves the absent item as its reason to fail.
  // Rows run in this order against shared servers.
  const std::vector<Case> cases = {
      {ErrorCode::endpoint_not_found, raw_call(server, "/v3/0102/no_such_route", envelope_text),
       "Endpoint not found"},
      {ErrorCode::endpoint_not_found, read, "Endpoint not found"},
      {ErrorCode::content_length_required, chunked, "Endpoint not found"},
      {ErrorCode::body_too_large, raw_call(server, "/v3/0102/get_item", std::string(5242881, ' ')),
       "Endpoint not found"},
      {ErrorCode::content_type_not_json,
       raw_call(server, "/v3/0102/get_item", envelope_text, {"Content-Type: text/plain"}),
       "Endpoint not found"},
      {ErrorCode::body_not_decoded, raw_call(server, "/v3/0102/get_item", "{\"auth\": "),
       "Endpoint not found", true},
      {ErrorCode::owner_invalid, json_call(server, "zz", "search", json::object()),
       "Invalid owner"},
      {ErrorCode::owner_invalid, json_call(admitting, "010", "search", json::object()),
       "Invalid owner"},
      {ErrorCode::database_key_empty,
       json_call(server, "0104", "search", json::object(), client_auth("")),
       "Database key is empty"},
      {ErrorCode::database_key_too_short,
       json_call(server, "0104", "search", json::object(), client_auth("0104")),
       "Database key is too short for a new database"},
      {ErrorCode::database_key_invalid,
       json_call(server, kOwner, "search", json::object(), client_auth("not a key")),
       "Invalid database key character"},
      {ErrorCode::plugin_credential_invalid,
       json_call(server, kOwner, "search", json::object(), plugin_auth(std::string(47, '0'), "00")),
       "PluginAuth nonce should be 48 hex characters"},
      {ErrorCode::hex_invalid,
       json_call(server, kOwner, "search", json::object(), plugin_auth(std::string(48, 'z'), "00")),
       "Error converting from hex, ..."},
      {ErrorCode::cipher_failure,
       json_call(server, kOwner, "search", json::object(),
                 plugin_auth(std::string(48, '0'), std::string(96, '0'))),
       "Error in symmetric encryption cypher, ..."},
      {ErrorCode::owner_not_admitted, json_call(admitting, "0103", "search", json::object()),
       "Unexpected owner"},
      {ErrorCode::wrong_database_key,
       json_call(server, kOwner, "search", json::object(), client_auth(kOtherKey)),
       "Database access error: file is not a database..."},
      {ErrorCode::item_id_invalid,
       json_call(server, kOwner, "create_item", person({{"id", "a b"}})),
       "Item id 'a b' does not satisfy the format..."},
      {ErrorCode::id_taken, json_call(server, kOwner, "create_item", person({{"id", kItemId}})),
       "Database access error: UNIQUE constraint failed: items.id..."},
      {ErrorCode::property_name_invalid,
       json_call(server, kOwner, "create_item", declare("9lives")),
       "Property name 9lives does not satisfy the format..."},
      {ErrorCode::property_blocklisted, json_call(server, kOwner, "create_item", declare("select")),
       "Blocklisted item property select"},
      {ErrorCode::property_type_unknown,
       json_call(server, kOwner, "update_item", {{"id", declaration}, {"valueType", "Banana"}}),
       "Failed to parse banana into quarn::schema::SchemaPropertyType"},
      {ErrorCode::property_not_in_schema,
       json_call(server, kOwner, "create_item", person({{"colour", "red"}})),
       "Property colour not defined in Schema..."},
      {ErrorCode::value_type, json_call(server, kOwner, "create_item", person({{"age", "old"}})),
       "Failed to parse json value \"old\" to ..."},
      {ErrorCode::json_invalid,
       json_call(server, kOwner, "create_item",
                 {{"type", "ItemPropertySchema"},
                  {"itemType", "Person"},
                  {"propertyName", "height"},
                  {"valueType", "text"}}),
       "JSON formatting error ..."},
      {ErrorCode::edge_ends_invalid,
       json_call(server, kOwner, "create_item", person({{"_source", kItemId}})),
       "Only an item of type Edge has ends (_source, _target and _name)"},
      {ErrorCode::search_invalid,
       json_call(server, kOwner, "search", {{"where", {{"name", {{"near", "x"}}}}}}),
       "Unknown condition near on property name..."},
      {ErrorCode::full_text_not_chosen, json_call(server, kOwner, "search", {{"text", "ada"}}),
       "..."},
      {ErrorCode::full_text_query_invalid, json_call(server, chosen, "search", {{"text", "\""}}),
       "Invalid full-text query: ..."},
      {ErrorCode::full_text_property_not_text,
       json_call(server, kOwner, "full_text_properties", {{"properties", {"age"}}}),
       "Property age is not Text..."},
      {ErrorCode::item_not_found,
       json_call(server, kOwner, "update_item", {{"id", std::string(32, 'e')}}),
       "Item with id eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee not found"},
      {ErrorCode::item_changed,
       json_call(server, kOwner, "update_item", {{"id", kItemId}, {"_ifDateServerModified", 1}}),
       "Item " + kItemId + " was changed since 1"},
      {ErrorCode::edge_end_not_found,
       json_call(server, kOwner, "create_edge",
                 {{"_source", std::string(32, 'e')}, {"_target", kItemId}, {"_name", "knows"}}),
       "Edge source not found: eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
      {ErrorCode::edge_not_found,
       json_call(server, kOwner, "delete_edge", {{"id", std::string(32, 'e')}}),
       "Edge not found: eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
      {ErrorCode::edge_reference_invalid,
       json_call(server, kOwner, "delete_edge", {{"id", kItemId}, {"_source", kItemId}}),
       "An edge is named by its id or by its ends, not both"},
      {ErrorCode::request_invalid, json_call(server, kOwner, "purge", json::object()),
       "A purge names its items by ids or by deletedBefore"},
      {ErrorCode::purge_item_not_deleted, json_call(server, kOwner, "purge", {{"ids", {kItemId}}}),
       "Item with id " + kItemId + " is not deleted"},
      {ErrorCode::file_item_not_found,
       raw_call(server, upload_path + sha256("nobody's"), "nobody's"),
       "Item with sha256 " + sha256("nobody's") + " not found in database"},
      {ErrorCode::file_hash_mismatch, raw_call(server, upload_path + missing, "other content"),
       "Expected file sha256 hash differs from calculated..."},
      {ErrorCode::file_exists, raw_call(server, upload_path + stored, "stored"),
       "File already exists"},
      {ErrorCode::file_not_found, json_call(server, kOwner, "get_file", {{"sha256", missing}}),
       "Failed to read data from target file, ..."},
      {ErrorCode::backup_invalid,
       raw_call(server, "/v3/0107/restore", std::string(1024, 'x'),
                {"Authorization: Bearer " + std::string(kTestKey)}),
       "Invalid backup archive: ..."},
      {ErrorCode::owner_has_database,
       raw_call(server, "/v3/0102/restore", std::string(1024, 'x'),
                {"Authorization: Bearer " + std::string(kTestKey)}),
       "The owner already has a database"},
  };

  for (const Case& c : cases) {
    // Name and status come from the program's own table, so a changed status needs no edit here,
    // but an answer that disagrees with the table fails.
    const ErrorClass& expected = error_class(c.code);
    SCOPED_TRACE(std::string(expected.name));
    // Refusals at the route carry no "Failure: " prefix in the text form; other failures do. The
    // JSON message has no prefix in either case.
    const bool route_refusal = c.message == "Endpoint not found";

    const HttpResponse text = send(c.request);
    EXPECT_EQ(text.status, expected.status) << text.body << text.error;
    EXPECT_TRUE(matches(text.body, route_refusal ? c.message : "Failure: " + c.message))
        << text.body;

    // Works on a copy and appends, so the Content-Type or Authorization a row depends on is still
    // sent.
    HttpRequest asking = c.request;
    // JSON comes second and with a lower weight than HTML, and must still be chosen because it is
    // named.
    asking.headers.push_back("Accept: text/html, application/json;q=0.9");
    const HttpResponse machine = send(asking);
    EXPECT_EQ(machine.status, expected.status) << machine.body << machine.error;
    EXPECT_EQ(machine.headers.at("content-type"), "application/json");
    // With exceptions off, malformed JSON gives a discarded value, which the next check reports
    // together with the body.
    const json failure = json::parse(machine.body, nullptr, false);
    ASSERT_TRUE(failure.is_object()) << machine.body;
    const json& error = failure["error"];
    // Defaults of "" and 0 let a missing member show up as a failed comparison instead of an
    // exception.
    EXPECT_EQ(error.value("code", ""), expected.name) << machine.body;
    EXPECT_EQ(error.value("status", 0), expected.status);
    EXPECT_TRUE(matches(error.value("message", ""), c.message)) << machine.body;
    // The decoder says where it stopped, never what it read.
    EXPECT_EQ(error.contains("detail"), c.has_detail) << machine.body;
    if (c.has_detail) {
      EXPECT_THAT(error.value("detail", ""), ::testing::HasSubstr("line 1"));
      EXPECT_THAT(error.value("detail", ""), ::testing::Not(::testing::HasSubstr("auth")));
    }
  }
}

// A client that does not ask for JSON in so many words keeps the text form, whatever else it
// accepts.
TEST(Failures, OnlyAnExplicitJsonAcceptChangesTheForm) {
  Server server = Server::start({"--non-tls"});
  // The two wildcards cover JSON without naming it, and "application/jsonx" catches a server that
  // compares just the beginning of the type.
  for (const char* accept : {"*/*", "application/*", "text/plain", "application/jsonx"}) {
    SCOPED_TRACE(accept);
    HttpRequest request = raw_call(server, "/v3/0102/update_item", envelope({{"id", "x"}}).dump(),
                                   {std::string("Accept: ") + accept});
    const HttpResponse response = send(request);
    EXPECT_EQ(response.status, 404);
    EXPECT_THAT(response.body, StartsWith("Failure: Item with id x not found"));
  }
  // The counterpart that must switch: media types ignore case, and a parameter after the type does
  // not spoil the match. It goes over HTTP/2, so the header is honoured there too.
  HttpRequest h2 = raw_call(server, "/v3/0102/update_item", envelope({{"id", "x"}}).dump(),
                            {"Accept: Application/JSON; charset=utf-8"});
  h2.version = HttpVersion::Http2;
  const HttpResponse response = send(h2);
  EXPECT_EQ(response.status, 404);
  // On a value that is not const, a missing key reads as null, so an object without these members
  // fails the comparison.
  EXPECT_EQ(json::parse(response.body, nullptr, false)["error"]["code"], "item_not_found");
}

// Every class a client can meet is documented where clients read about failures.
TEST(Failures, EveryClassIsDocumented) {
  const std::string api = read_file(std::filesystem::path(QUARN_SOURCE_DIR) / "docs/HTTP_API.md");
  for (const ErrorClass& c : error_classes()) {
    // The match is literal, including spaces: for item_not_found the row needs the name in
    // backquotes, then 404, between bars. A new class in the table, or a changed status, fails
    // here until the document has the same row.
    EXPECT_NE(api.find("| `" + std::string(c.name) + "` | " + std::to_string(c.status) + " |"),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace quarn::test
