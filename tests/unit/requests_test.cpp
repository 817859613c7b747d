/*
 * Checks how request bodies, JSON text carrying a credential and a payload, decode into typed
 * requests, and which bodies are refused with which reason. The usual path wraps a payload with
 * body() and hands it to decode_envelope<T>, either through check_cases, which looks only at
 * acceptance, or through accepted() and refusal(), which return the decoded value or the reason
 * for closer checks. The tests about key copies left in a parsed tree call decode<T> on a Json
 * value instead, because they must look at that tree afterwards. The last test uses the credential
 * types alone and reads a key's storage after the credential is replaced. The helpers record
 * non-fatal failures, so a test runs on after a bad case, and only constants are shared between
 * tests.
 */
#include "requests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Spliced into bodies as raw JSON, so it must stay a complete object; the first test also expects
// to read the key 00AB back from it.
const std::string kAuth = R"({"type":"ClientAuth","databaseKey":"00AB"})";

// The body of a request whose payload is `payload`, with a valid credential.
std::string body(const std::string& payload) {
  // The payload goes in as raw JSON, so a string payload must bring its own quotes: body("5")
  // carries a number, body(R"("x")") a string. The result starts with '{' at index 0, which is why
  // tests use insert(1, ...) to put a further member ahead of auth.
  return R"({"auth":)" + kAuth + R"(,"payload":)" + payload + "}";
}

// One row of a table: the complete body text, not just its payload, and whether decoding it must
// succeed.
struct Case {
  std::string body;
  bool accepted;
};

// Runs every case through the envelope decoder of T; a refusal reports its reason on failure.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  // The loop never stops early, so one run shows all the rows that went wrong. The reason is not
  // compared here; a row refused for an unintended cause still passes, which is why tests pin
  // important reasons separately through refusal().
  for (const Case& c : cases) {
    const auto decoded = decode_envelope<T>(c.body);
    if (decoded) {
      EXPECT_TRUE(c.accepted) << "accepted: " << c.body;
    } else {
      EXPECT_FALSE(c.accepted) << "refused: " << c.body << "\n  reason: " << decoded.error().reason;
    }
  }
}

// Takes a callable rather than a body, so the call site picks the T of decode_envelope<T>. If the
// decode succeeds, the failure is recorded and an empty reason is returned, so the caller's own
// match on the reason fails as well.
std::string refusal(auto&& decode_call) {
  const auto decoded = decode_call();
  if (!decoded) return decoded.error().reason;
  ADD_FAILURE() << "accepted";
  return "";
}

// The envelope of a body that must decode.
template <class T>
PayloadWrapper<T> accepted(const std::string& body) {
  auto decoded = decode_envelope<T>(body);
  if (!decoded) {
    // ADD_FAILURE is non-fatal and this function returns a value, so the test continues with a
    // default-constructed wrapper. Later mismatches in the same test may then be mere consequences
    // of this failure.
    ADD_FAILURE() << "refused: " << body << "\n  reason: " << decoded.error().reason;
    return {};
  }
  // Dereferencing the named result gives an lvalue, so the move is needed to take the envelope out
  // instead of copying it.
  return std::move(*decoded);
}

// Builds an array nested the given number of levels, so nested(3) is "[[[]]]". The parentheses
// select the count-and-character constructor of std::string; braces would make a string from the
// two values as characters.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(Envelope, FormsAndStrictness) {
  // The object form takes its two members in either order and ignores further ones, while the
  // sequence form must have exactly two elements. Only JSON whitespace may surround the body, and
  // strings must be valid UTF-8. The depth rows pin the limit at 128: 127 arrays plus the
  // envelope's own level pass, 128 plus one do not. A million levels must also end in an ordinary
  // refusal rather than exhaust the stack.
  check_cases<std::string>({
      {body(R"("id1")"), true},
      {R"({"payload":"id1","auth":)" + kAuth + "}", true},
      {"[" + kAuth + R"(,"id1"])", true},
      {R"({"auth":)" + kAuth + R"(,"payload":"id1","third":[1,{"a":null}]})", true},
      {" \t\r\n" + body(R"("id1")") + " \n\t\r ", true},
      {"[" + kAuth + "]", false},
      {"[" + kAuth + R"(,"id1",3])", false},
      {"[]", false},
      {R"({"payload":"id1"})", false},
      {R"({"auth":)" + kAuth + "}", false},
      {R"({"Auth":)" + kAuth + R"(,"payload":"id1"})", false},
      {R"({"auth":)" + kAuth + R"(,"payload":"id1","payload":"id2"})", false},
      {R"({"auth":)" + kAuth + R"(,"auth":)" + kAuth + R"(,"payload":"id1"})", false},
      // Duplicates are refused at any depth, inside ignored members too.
      {R"({"auth":{"type":"ClientAuth","databaseKey":"00","databaseKey":"11"},"payload":"x"})",
       false},
      {body(R"("x")").insert(1, R"("other":[{"a":1,"b":{"c":1,"c":2}}],)"), false},
      {body(R"("id1")") + " {}", false},
      {body(R"("id1")") + "x", false},
      {body(R"("id1")") + ",", false},
      {"/* note */" + body(R"("id1")"), false},
      {"\xEF\xBB\xBF" + body(R"("id1")"), false},
      {"", false},
      {"   ", false},
      {R"("id1")", false},
      {body("\"id\xff\""), false},
      {body("\"id\xc3\""), false},
      {body(R"("\ud800")"), false},
      {body(R"(5)"), false},
      {body(R"(null)"), false},
      // Nesting is bounded (the envelope itself is one level).
      {body(R"("x")").insert(1, R"("other":)" + nested(127) + ","), true},
      {body(R"("x")").insert(1, R"("other":)" + nested(128) + ","), false},
      {body(R"("x")").insert(1, R"("other":)" + nested(1'000'000) + ","), false},
  });

  // In the sequence form position alone decides the meaning: the credential comes first, the
  // payload second.
  const auto wrapper = accepted<std::string>("[" + kAuth + R"(,"id1"])");
  EXPECT_EQ(wrapper.payload, "id1");
  EXPECT_EQ(std::get<ClientAuth>(wrapper.auth).database_key.view(), "00AB");

  EXPECT_THAT(refusal([] { return decode_envelope<std::string>(body(R"("x")") + "\n  ]"); }),
              HasSubstr("line 2, column 3"));
  EXPECT_THAT(refusal([] { return decode_envelope<std::string>(R"({"payload":"x"})"); }),
              HasSubstr("missing field `auth`"));
}

// A refusal says what was wrong and where, and never quotes the body: the body holds the
// credential, and the reason goes to the log.
TEST(Envelope, RefusalsNeverQuoteTheBody) {
  // Starts with a letter, so leaving out its quotes in a body makes an invalid literal and breaks
  // the parse right at the key.
  const std::string secret = "K3Y5EC12E7";
  const std::string auth = R"({"type":"ClientAuth","databaseKey":")" + secret + R"("})";
  // Tells the loop below which payload type to decode. An enumerator spelled Search would hide the
  // type of that name inside this test, hence SearchPayload.
  enum Payload { Id, SearchPayload, Item };
  struct Refused {
    std::string body;
    std::string reason;  // expected in the refusal
    // Rows that fail before the payload's type matters leave this out and decode a string payload.
    Payload payload = Id;
  };
  // The columns follow from the lengths. The prefix up to the credential has 8 characters and the
  // credential has 48, so cutting its last brace leaves 55 and the '?' is column 56. With the
  // quotes left out, the key starts after 8 + 35 characters, at column 44. For the repeated member
  // name the column is the closing quote of its second occurrence, 98, and for 1e999 the last
  // digit, 85. Changing the secret's length shifts the first, the duplicate and the number
  // positions.
  const std::vector<Refused> cases = {
      // Broken right after the key, and the key itself broken.
      {R"({"auth":)" + auth.substr(0, auth.size() - 1) + "?",
       "parse error at line 1, column 56: syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {R"({"auth":{"type":"ClientAuth","databaseKey":)" + secret + "}}",
       "parse error at line 1, column 44: syntax error while parsing value - invalid literal"},
      {R"({"auth":{"type":"ClientAuth","databaseKey":")" + secret,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {R"({"auth":)" + auth + R"(,"payload":"x"})" + secret,
       "syntax error while parsing value - invalid literal"},
      {R"({"auth":)" + auth + R"(,"payload":"x",")" + secret + R"(":1,")" + secret + R"(":2})",
       "duplicate field at line 1, column 98"},
      // A number that overflows, in an ignored member too.
      {R"({"auth":)" + auth + R"(,"payload":"x","other":[1e999]})",
       "number out of range at line 1, column 85"},
      {R"({"auth":{"type":")" + secret + R"("},"payload":"x"})", "unknown variant, expected"},
      {R"({"auth":)" + auth + R"(,"payload":")" + secret + "\"}", "invalid type: string, expected",
       SearchPayload},
      {R"({"auth":)" + auth + R"(,"payload":{"_sortOrder":")" + secret + R"("}})",
       "unknown variant, expected `Asc` or `Desc`", SearchPayload},
      {R"({"auth":)" + auth + R"(,"payload":{"type":")" + secret + R"(","dateCreated":")" + secret +
           R"("}})",
       "invalid type: string, expected i64 (in field `dateCreated`)", Item},
  };
  for (const Refused& c : cases) {
    // The payload type is a template argument, so the value from the row has to be mapped to a
    // separate instantiation here.
    const std::string reason =
        c.payload == Id              ? refusal([&] { return decode_envelope<std::string>(c.body); })
        : c.payload == SearchPayload ? refusal([&] { return decode_envelope<Search>(c.body); })
                                     : refusal([&] { return decode_envelope<CreateItem>(c.body); });
    EXPECT_THAT(reason, HasSubstr(c.reason)) << c.body;
    // The secret is searched for as a whole, so this catches a quoted key, member name, tag or
    // value, but not a fragment of one.
    EXPECT_THAT(reason, Not(HasSubstr(secret))) << c.body;
    // A JSON parser's syntax message can introduce the text it stopped at with these words. That
    // text may be only the first letter of the key, which the search for the whole secret would
    // miss, so the phrase itself must be absent.
    EXPECT_THAT(reason, Not(HasSubstr("last read"))) << c.body;
  }
}

TEST(Credentials, TaggedByTypeAnywhere) {
  // Like body(), but with the credential varied and the payload fixed, so a refusal in the table
  // comes from the credential.
  auto with_auth = [](const std::string& auth) {
    return R"({"auth":)" + auth + R"(,"payload":"x"})";
  };
  // The two variants are laid out differently: ClientAuth has its key beside the type tag,
  // PluginAuth has its values under data. Data may be an object in any order or a sequence of
  // nonce, then encryptedPermissions. The tag may come after the members it governs, so a decoder
  // cannot rely on seeing it first. Its spelling is case-sensitive, and a key beside PluginAuth
  // does not make up for missing data.
  check_cases<std::string>({
      {with_auth(R"({"databaseKey":"ab","other":1,"type":"ClientAuth"})"), true},
      {with_auth(R"({"type":"PluginAuth","data":{"nonce":"00","encryptedPermissions":"11"}})"),
       true},
      {with_auth(
           R"({"data":{"encryptedPermissions":"11","nonce":"00","x":2},"type":"PluginAuth"})"),
       true},
      {with_auth(R"({"type":"PluginAuth","data":["00","11"]})"), true},
      {with_auth(R"({"databaseKey":"ab"})"), false},
      {with_auth(R"({"type":"clientAuth","databaseKey":"ab"})"), false},
      {with_auth(R"({"type":null,"databaseKey":"ab"})"), false},
      {with_auth(R"({"type":"ClientAuth"})"), false},
      {with_auth(R"({"type":"ClientAuth","databaseKey":null})"), false},
      {with_auth(R"({"type":"ClientAuth","databaseKey":12})"), false},
      {with_auth(R"({"type":"PluginAuth","databaseKey":"ab"})"), false},
      {with_auth(R"({"type":"PluginAuth","data":{"nonce":"00"}})"), false},
      {with_auth(R"({"type":"PluginAuth","data":["00"]})"), false},
      {with_auth(R"({"type":"PluginAuth","data":"0011"})"), false},
      {with_auth(R"(["ClientAuth","ab"])"), false},
      {with_auth(R"("ab")"), false},
  });

  const auto plugin = accepted<std::string>(
      with_auth(R"({"type":"PluginAuth","data":{"nonce":"n1","encryptedPermissions":"e1"}})"));
  EXPECT_EQ(std::get<PluginAuth>(plugin.auth).data.nonce, "n1");
  EXPECT_EQ(std::get<PluginAuth>(plugin.auth).data.encrypted_permissions, "e1");

  // Compared as a whole, not by substring: for an unknown tag the reason carries no further text,
  // and in particular not the tag it was given.
  EXPECT_EQ(refusal([&] { return decode_envelope<std::string>(with_auth(R"({"type":"Other"})")); }),
            "unknown variant, expected `PluginAuth` or `ClientAuth`");
}

// Calls decode directly because decode_envelope takes text and keeps its parsed tree out of the
// test's reach.
TEST(Credentials, DatabaseKeyLeavesNoCopyInTheTree) {
  // One key is short enough for the inline buffer of common std::string implementations, while the
  // 128-character one needs heap storage, so both kinds of string storage are covered.
  for (const std::string& key : {std::string("0A1B"), std::string(128, 'F')}) {
    Json auth = {{"type", "ClientAuth"}, {"databaseKey", key}};
    // std::move is only a cast, so the caller's tree still exists afterwards. The check below
    // relies on decode working on that very tree; if it took its argument by value, the tree
    // inspected would not be the one decoded.
    Decoded<AuthKey> decoded = decode<AuthKey>(std::move(auth));
    EXPECT_EQ(std::get<ClientAuth>(decoded.value()).database_key.view(), key);
    EXPECT_EQ(auth["databaseKey"], "");
  }
}

TEST(CreateItemDecoding, NamedKeysAndCollectedFields) {
  // Key names match exactly, so Type is an ordinary field beside the named type, and
  // dateServerModified is collected too because it is not among the named keys. The dateModified
  // value is the largest i64, which must arrive without rounding through a floating-point number.
  const auto item = accepted<CreateItem>(body(
      R"({"rowid":3,"id":"abc","type":"Person","dateCreated":-5,"dateModified":9223372036854775807,
          "deleted":true,"name":"Ann","dateServerModified":7,"Type":"x","tree":{"a":[1,2.5,null]}})"));
  const CreateItem& p = item.payload;
  EXPECT_EQ(p.rowid, 3);
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p._type, "Person");
  EXPECT_EQ(p.date_created, -5);
  EXPECT_EQ(p.date_modified, INT64_MAX);
  EXPECT_TRUE(p.deleted);
  // Compared as one JSON object, so a named key that leaked into the collected fields would fail
  // here as surely as a lost field.
  EXPECT_EQ(Json(p.fields), Json::parse(R"({"name":"Ann","dateServerModified":7,"Type":"x",
                                            "tree":{"a":[1,2.5,null]}})"));

  // A null id, rowid or dateCreated reads as if absent, and it must not turn up among the
  // collected fields either. The dateModified value is the smallest i64.
  const auto minimal =
      accepted<CreateItem>(body(R"({"type":"T","id":null,"rowid":null,"dateCreated":null,
                                           "dateModified":-9223372036854775808})"));
  EXPECT_FALSE(minimal.payload.rowid || minimal.payload.id || minimal.payload.date_created);
  EXPECT_EQ(minimal.payload.date_modified, INT64_MIN);
  EXPECT_FALSE(minimal.payload.deleted);
  EXPECT_TRUE(minimal.payload.fields.empty());
  EXPECT_FALSE(minimal.payload.edge_source || minimal.payload.restored);

  // With the underscore these keys are named members and are taken out of the collected fields, so
  // only w remains there.
  const auto edge = accepted<CreateItem>(
      body(R"({"type":"Edge","_source":"s","_target":"t","_name":"n","_restored":true,"w":1})"));
  EXPECT_EQ(edge.payload.edge_source, "s");
  EXPECT_EQ(edge.payload.edge_target, "t");
  EXPECT_EQ(edge.payload.edge_name, "n");
  EXPECT_TRUE(edge.payload.restored);
  EXPECT_EQ(Json(edge.payload.fields), Json::parse(R"({"w":1})"));
}

TEST(CreateItemDecoding, Refusals) {
  // Null counts as absent only for the optional values: type, deleted and _restored refuse it.
  // Integers must be written as integers, so 1.0 and 1e3 are refused although their values are
  // whole. The two long dateModified values lie one past either end of the i64 range. There is no
  // sequence form for this type.
  check_cases<CreateItem>({
      {body(R"({"id":"a"})"), false},
      {body(R"({"Type":"T"})"), false},
      {body(R"({"type":null})"), false},
      {body(R"({"type":5})"), false},
      {body(R"({"type":"T","deleted":null})"), false},
      {body(R"({"type":"T","deleted":1})"), false},
      {body(R"({"type":"T","dateCreated":1.0})"), false},
      {body(R"({"type":"T","dateCreated":1e3})"), false},
      {body(R"({"type":"T","dateCreated":"5"})"), false},
      {body(R"({"type":"T","dateModified":9223372036854775808})"), false},
      {body(R"({"type":"T","dateModified":-9223372036854775809})"), false},
      {body(R"({"type":"T","rowid":true})"), false},
      {body(R"({"type":"T","id":7})"), false},
      {body(R"({"type":"T","name":1,"name":2})"), false},
      {body(R"({"type":"T","_restored":null})"), false},
      {body(R"({"type":"T","_restored":1})"), false},
      {body(R"({"type":"T","_source":5})"), false},
      {body(R"(["T"])"), false},
  });
  EXPECT_THAT(refusal([] {
                return decode_envelope<CreateItem>(body(R"({"type":"T","dateCreated":1.0})"));
              }),
              HasSubstr("invalid type: floating point, expected i64"));
}

TEST(UpdateItemDecoding, IdRequiredOthersCollected) {
  // Only id is a named key here. The type, which creating an item treats as a member of its own,
  // is collected like any other field of the update.
  const auto update = accepted<UpdateItem>(body(R"({"x":1,"id":"abc","type":"T"})"));
  EXPECT_EQ(update.payload.id, "abc");
  EXPECT_EQ(Json(update.payload.fields), Json::parse(R"({"x":1,"type":"T"})"));
  check_cases<UpdateItem>({
      {body(R"({"x":1})"), false},
      {body(R"({"id":null})"), false},
      {body(R"({"id":5})"), false},
      {body(R"(["abc"])"), false},
  });
}

// A deletion's condition is kept as given, whatever its kind: the item store answers a value
// that is no integer with 400, as it answers the other values of a write.
TEST(DeleteItemDecoding, AnIdOrAnObjectWithItsCondition) {
  EXPECT_EQ(accepted<DeleteItem>(body(R"("d1")")).payload.id, "d1");
  // Unlike an update, a deletion ignores members it does not know; nothing collects them.
  const DeleteItem plain = accepted<DeleteItem>(body(R"({"id":"d2","other":1})")).payload;
  EXPECT_EQ(plain.id, "d2");
  EXPECT_EQ(plain.if_date_server_modified, std::nullopt);
  // Raw JSON for an integer, a string and a null, spliced in unquoted so that each keeps its kind.
  for (const char* given : {"1700000000000", R"("7")", "null"}) {
    const std::string payload =
        std::string(R"({"_ifDateServerModified":)") + given + R"(,"id":"d"})";
    // For null the expected value is an optional that holds a JSON null, which differs from the
    // empty optional of a deletion without a condition. Mixing the two up would turn a conditional
    // deletion into an unconditional one.
    EXPECT_EQ(accepted<DeleteItem>(body(payload)).payload.if_date_server_modified,
              std::optional<Json>(Json::parse(given)));
  }
  check_cases<DeleteItem>({
      {body(R"({"_ifDateServerModified":1})"), false},
      {body(R"({"id":null})"), false},
      {body("5"), false},
      {body(R"(["d1"])"), false},
  });

  const Bulk bulk =
      accepted<Bulk>(
          body(R"({"deleteItems":["d1",{"id":"d2","_ifDateServerModified":5},{"id":"d3"}]})"))
          .payload;
  // Both element forms end up in one list of ids, in the order given.
  EXPECT_EQ(bulk.delete_items, (std::vector<std::string>{"d1", "d2", "d3"}));
  // Conditions are kept apart from the ids and keyed by position in that list: only the second
  // element has one, so the map is {1: 5}. Code that reorders or filters the ids must carry these
  // positions along.
  EXPECT_EQ(bulk.delete_conditions, (std::map<std::size_t, Json>{{1, 5}}));
  EXPECT_THAT(
      refusal([] {
        // The location is added from the inside out: first the element's index, counted from 0,
        // then the field that holds the list.
        return decode_envelope<Bulk>(body(R"({"deleteItems":["d1",{"_ifDateServerModified":5}]})"));
      }),
      HasSubstr("missing field `id` (in element 1) (in field `deleteItems`)"));
}

TEST(SearchDecoding, DefaultsNullsAndCollectedKeys) {
  // An empty object is a complete search: the filters are unset, the order is ascending and the
  // limit is the largest u64.
  const Search empty = accepted<Search>(body("{}")).payload;
  EXPECT_FALSE(empty.id || empty._type || empty.date_server_modified_gte ||
               empty.date_server_modified_lt || empty.deleted);
  EXPECT_EQ(empty.sort_order, SortOrder::Asc);
  EXPECT_EQ(empty.limit, UINT64_MAX);

  // A null filter is the same as a missing one. The check on other_properties shows that it still
  // counts as a known key and is not collected.
  const Search nulls =
      accepted<Search>(
          body(
              R"({"id":null,"type":null,"dateServerModified>=":null,"dateServerModified<":null,"deleted":null})"))
          .payload;
  EXPECT_FALSE(nulls.id || nulls._type || nulls.date_server_modified_gte ||
               nulls.date_server_modified_lt || nulls.deleted);
  EXPECT_TRUE(nulls.other_properties.empty());

  // Keys that differ only slightly from the named ones are collected, not corrected:
  // dateServerModified> lacks the equals sign, and Deleted and _Limit differ in case. The sort
  // order is given in its object form, a single member with a null value, which means the same as
  // the plain string.
  const Search full =
      accepted<Search>(
          body(
              R"({"id":"i","type":"T","dateServerModified>=":-1,"dateServerModified<":9,"deleted":false,
          "_sortOrder":{"Desc":null},"_limit":0,"dateServerModified>":5,"Deleted":true,"_Limit":1})"))
          .payload;
  EXPECT_EQ(full.id, "i");
  EXPECT_EQ(full._type, "T");
  EXPECT_EQ(full.date_server_modified_gte, -1);
  EXPECT_EQ(full.date_server_modified_lt, 9);
  // An explicit false is a filter of its own and must stay distinct from an unset one.
  EXPECT_EQ(full.deleted, false);
  EXPECT_EQ(full.sort_order, SortOrder::Desc);
  // Zero is a limit like any other and must not be replaced by the default.
  EXPECT_EQ(full.limit, 0u);
  EXPECT_EQ(Json(full.other_properties),
            Json::parse(R"({"dateServerModified>":5,"Deleted":true,"_Limit":1})"));

  // 18446744073709551615 is the largest u64, so this goes through the unsigned range beyond i64.
  EXPECT_EQ(accepted<Search>(body(R"({"_sortOrder":"Desc","_limit":18446744073709551615})"))
                .payload.limit,
            UINT64_MAX);
  EXPECT_EQ(accepted<Search>(body(R"({"_sortOrder":"Asc"})")).payload.sort_order, SortOrder::Asc);
}

TEST(SearchDecoding, Refusals) {
  // Null is fine for the filters but not for _sortOrder or _limit, which have defaults only when
  // absent. The object form of the order needs exactly one member, with a null value.
  // 18446744073709551616 is one more than a u64 holds, and 10.0 is refused for its notation, not
  // its value.
  check_cases<Search>({
      {body(R"({"_sortOrder":"desc"})"), false},
      {body(R"({"_sortOrder":"ASC"})"), false},
      {body(R"({"_sortOrder":null})"), false},
      {body(R"({"_sortOrder":0})"), false},
      {body(R"({"_sortOrder":{"Desc":1}})"), false},
      {body(R"({"_sortOrder":{"Asc":null,"Desc":null}})"), false},
      {body(R"({"_sortOrder":{}})"), false},
      {body(R"({"_limit":-1})"), false},
      {body(R"({"_limit":1.5})"), false},
      {body(R"({"_limit":10.0})"), false},
      {body(R"({"_limit":null})"), false},
      {body(R"({"_limit":"10"})"), false},
      {body(R"({"_limit":18446744073709551616})"), false},
      {body(R"({"dateServerModified>=":1.5})"), false},
      {body(R"({"dateServerModified<":2e2})"), false},
      {body(R"({"dateServerModified<":9223372036854775808})"), false},
      {body(R"({"deleted":"true"})"), false},
      {body(R"({"type":1})"), false},
      {body(R"({"id":"a","id":"b"})"), false},
      {body(R"([])"), false},
  });
  EXPECT_THAT(refusal([] { return decode_envelope<Search>(body(R"({"_sortOrder":"desc"})")); }),
              HasSubstr("unknown variant, expected `Asc` or `Desc`"));
}

TEST(ChangesDecoding, DefaultsNullsAndValues) {
  // For since and types a null means the default, just as leaving them out does.
  for (const char* payload : {"{}", R"({"since":null,"types":null})"}) {
    const Changes defaults = accepted<Changes>(body(payload)).payload;
    // The streamed part of a gtest assertion is evaluated only when the assertion fails, which
    // here means there is a refusal, so the dereference never touches an empty optional.
    EXPECT_EQ(defaults.refusal, std::nullopt) << *defaults.refusal;
    EXPECT_EQ(defaults.since, ChangeCursor::beginning());
    EXPECT_EQ(defaults.limit, 1000u);
    EXPECT_TRUE(defaults.types.empty());
    EXPECT_EQ(defaults.wait_ms, 0u);
    EXPECT_FALSE(defaults.stream);
  }
  // The limit and the wait are given at their upper bounds, which are still accepted; one more of
  // either is refused in the next test.
  const Changes full =
      accepted<Changes>(body(R"({"since":"1.0000018bcfe56800000000000000002a","limit":10000,
                                 "types":["Person","Edge","Person"],"waitMs":60000,"stream":true})"))
          .payload;
  EXPECT_EQ(full.refusal, std::nullopt) << *full.refusal;
  // After "1." the cursor has two groups of 16 hexadecimal digits: 0000018bcfe56800 is
  // 1700000000000 and 000000000000002a is 42.
  EXPECT_EQ(full.since, (ChangeCursor{1700000000000, 42}));
  EXPECT_EQ(full.limit, 10000u);
  // Repeated types are kept in the order given; decoding does not remove duplicates.
  EXPECT_EQ(full.types, (std::vector<std::string>{"Person", "Edge", "Person"}));
  EXPECT_EQ(full.wait_ms, 60000u);
  EXPECT_TRUE(full.stream);
  EXPECT_EQ(accepted<Changes>(body(R"({"limit":1})")).payload.limit, 1u);
}

// A member that does not read is the answer's 400, kept for the handler; only a payload that is
// no object leaves the body undecoded.
TEST(ChangesDecoding, RefusedMembersAreKeptForTheAnswer) {
  const std::string cursor = R"("1.0000018bcfe56800000000000000002a")";
  // The reasons are matched in full, so their wording is fixed by this table. The first row is the
  // valid cursor of the previous test in upper case, which is refused. A null limit, waitMs or
  // stream has no default meaning, unlike a null since or types, and an empty types list is not
  // read as a request for all types.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"since":"1.0000018BCFE56800000000000000002A"})", "Invalid cursor"},
      {R"({"since":""})", "Invalid cursor"},
      {R"({"since":7})", "Invalid cursor"},
      {R"({"since":["1.0000018bcfe56800000000000000002a"]})", "Invalid cursor"},
      {R"({"limit":0})", "invalid value: 0, expected 1 to 10000 (in field `limit`)"},
      {R"({"limit":10001})", "invalid value: 10001, expected 1 to 10000 (in field `limit`)"},
      {R"({"limit":-1})", "invalid value: negative integer, expected u64 (in field `limit`)"},
      {R"({"limit":2.5})", "invalid type: floating point, expected u64 (in field `limit`)"},
      {R"({"limit":null})", "invalid type: null, expected u64 (in field `limit`)"},
      {R"({"limit":"10"})", "invalid type: string, expected u64 (in field `limit`)"},
      {R"({"types":[]})", "invalid length 0, expected at least one item type (in field `types`)"},
      {R"({"types":"Person"})", "invalid type: string, expected a sequence (in field `types`)"},
      {R"({"types":["Person",1]})",
       "invalid type: integer, expected a string (in element 1) (in field `types`)"},
      {R"({"types":[null]})",
       "invalid type: null, expected a string (in element 0) (in field `types`)"},
      {R"({"waitMs":60001})", "invalid value: 60001, expected 0 to 60000 (in field `waitMs`)"},
      {R"({"waitMs":true})", "invalid type: boolean, expected u64 (in field `waitMs`)"},
      {R"({"stream":"true"})", "invalid type: string, expected a boolean (in field `stream`)"},
      {R"({"stream":null})", "invalid type: null, expected a boolean (in field `stream`)"},
      {R"({"Since":)" + cursor + R"(,"limit":5,"cursor":1})",
       "Cannot read changes by unknown keys: [\"Since\", \"cursor\"]. The keys are since, "
       "limit, types, waitMs and stream."},
      // An unknown key is named before any member is read.
      {R"({"limit":0,"wait":1})",
       "Cannot read changes by unknown keys: [\"wait\"]. The keys are since, limit, types, "
       "waitMs and stream."},
  };
  for (const auto& [payload, reason] : cases) {
    // accepted() is right here although the request is bad: the body must decode, and the refusal
    // travels inside the value.
    const Changes changes = accepted<Changes>(body(payload)).payload;
    EXPECT_EQ(changes.refusal, reason) << payload;
  }
  // These never reach a Changes value at all. A repeated member belongs here because duplicates
  // are refused for the body as a whole, not as a member that does not read.
  check_cases<Changes>({
      {body("[]"), false},
      {body(R"("since")"), false},
      {body("null"), false},
      {body(R"({"limit":1,"limit":2})"), false},
  });
}

TEST(EdgeDecoding, GetEdgesAndCreateEdge) {
  // Members may come in any order and an unknown one is ignored; the sequence form below depends
  // on position instead: item, direction, expandItems.
  const GetEdges edges =
      accepted<GetEdges>(body(R"({"expandItems":true,"direction":"Incoming","item":"a",
                                         "x":1})"))
          .payload;
  EXPECT_EQ(edges.item, "a");
  EXPECT_EQ(edges.direction, EdgeDirection::Incoming);
  EXPECT_TRUE(edges.expand_items);
  const GetEdges listed = accepted<GetEdges>(body(R"(["b",{"Outgoing":null},false])")).payload;
  EXPECT_EQ(listed.item, "b");
  EXPECT_EQ(listed.direction, EdgeDirection::Outgoing);
  EXPECT_FALSE(listed.expand_items);
  // Its three members are all required and none may be null. A sequence must have exactly three
  // elements, so both the shorter and the longer one are refused.
  check_cases<GetEdges>({
      {body(R"({"item":"a","direction":"outgoing","expandItems":true})"), false},
      {body(R"({"item":"a","direction":"Outgoing"})"), false},
      {body(R"({"item":"a","direction":"Outgoing","expandItems":null})"), false},
      {body(R"({"direction":"Outgoing","expandItems":true})"), false},
      {body(R"({"item":"a","direction":null,"expandItems":true})"), false},
      {body(R"(["a","Outgoing"])"), false},
      {body(R"(["a","Outgoing",true,1])"), false},
  });
  EXPECT_THAT(refusal([] {
                return decode_envelope<GetEdges>(
                    body(R"({"item":"a","direction":"outgoing","expandItems":true})"));
              }),
              HasSubstr("unknown variant, expected `Outgoing` or `Incoming`"));

  const CreateEdge edge =
      accepted<CreateEdge>(body(R"({"_name":"n","_target":"t","_source":"s","o":1})")).payload;
  EXPECT_EQ(edge._source, "s");
  EXPECT_EQ(edge._target, "t");
  EXPECT_EQ(edge._name, "n");
  // The sequence order is source, target, name.
  EXPECT_EQ(accepted<CreateEdge>(body(R"(["s","t","n"])")).payload._name, "n");
  // In the last row, source without its underscore is just an unknown member to ignore, so the
  // refusal comes from _source being missing.
  check_cases<CreateEdge>({
      {body(R"({"_source":"s","_target":"t"})"), false},
      {body(R"({"_source":"s","_target":"t","_name":null})"), false},
      {body(R"({"source":"s","_target":"t","_name":"n"})"), false},
  });
}

// The member added to get_edges reads from the object form only, so the sequence keeps the length
// it always had.
TEST(EdgeDecoding, EdgeIdsOfTheObjectFormOnly) {
  EXPECT_TRUE(accepted<GetEdges>(body(R"({"item":"a","direction":"Outgoing","expandItems":false,
                                          "edgeIds":true})"))
                  .payload.edge_ids);
  // Left out, edgeIds reads as false, so requests written without it keep their meaning. The table
  // below shows that null is not a way to leave it out.
  EXPECT_FALSE(
      accepted<GetEdges>(body(R"({"item":"a","direction":"Outgoing","expandItems":false})"))
          .payload.edge_ids);
  check_cases<GetEdges>({
      {body(R"({"item":"a","direction":"Outgoing","expandItems":false,"edgeIds":null})"), false},
      {body(R"({"item":"a","direction":"Outgoing","expandItems":false,"edgeIds":1})"), false},
      {body(R"(["a","Outgoing",false,true])"), false},
  });
  // A fourth element is refused for the length alone, before its value could be taken for edgeIds.
  EXPECT_THAT(
      refusal([] { return decode_envelope<GetEdges>(body(R"(["a","Outgoing",false,true])")); }),
      HasSubstr("invalid length 4, expected struct GetEdges with 3 elements"));
}

// delete_edge's payload decodes whichever of its members it has: which form it is, the operation
// decides.
TEST(EdgeDecoding, DeleteEdgeTakesWhicheverMembersItHas) {
  // The null _name counts as absent, so this is a plain deletion by id.
  const DeleteEdge by_id = accepted<DeleteEdge>(body(R"({"id":"e","_name":null,"x":1})")).payload;
  EXPECT_EQ(by_id.id, "e");
  EXPECT_FALSE(by_id._source || by_id._target || by_id._name);
  const DeleteEdge by_ends =
      accepted<DeleteEdge>(body(R"({"_source":"s","_target":"t","_name":"n"})")).payload;
  EXPECT_FALSE(by_ends.id);
  EXPECT_EQ(by_ends._source, "s");
  EXPECT_EQ(by_ends._target, "t");
  EXPECT_EQ(by_ends._name, "n");
  // Even an object with no members decodes, so a handler cannot assume that an id or a full set of
  // ends is there. Types are still checked, and neither a bare string nor a sequence is taken.
  check_cases<DeleteEdge>({
      {body("{}"), true},
      {body(R"({"_source":"s"})"), true},
      {body(R"({"id":5})"), false},
      {body(R"({"_target":["t"]})"), false},
      {body(R"(["e"])"), false},
      {body(R"("e")"), false},
  });
}

TEST(GetFileDecoding, Sha256Required) {
  EXPECT_EQ(accepted<GetFile>(body(R"({"sha256":"ab","x":1})")).payload.sha256, "ab");
  // With a single member, the sequence form is a list of one.
  EXPECT_EQ(accepted<GetFile>(body(R"(["cd"])")).payload.sha256, "cd");
  check_cases<GetFile>({
      {body("{}"), false},
      {body(R"({"sha256":1})"), false},
      {body(R"({"SHA256":"ab"})"), false},
  });
}

// The new key of change_key is a key like the credential's: kept in secret storage, wiped in the
// parsed tree.
TEST(ChangeKeyDecoding, NewKeyRequiredAndLeavesNoCopyInTheTree) {
  Json payload = {{"newDatabaseKey", "0A1B"}, {"other", 1}};
  // As with the credential, the tree is passed by reference through std::move and read again
  // afterwards, so decode has to clear the member in that tree.
  Decoded<ChangeKey> decoded = decode<ChangeKey>(std::move(payload));
  EXPECT_EQ(decoded.value().new_database_key.view(), "0A1B");
  EXPECT_EQ(payload["newDatabaseKey"], "");
  check_cases<ChangeKey>({
      {body(R"({"newDatabaseKey":""})"), true},
      {body("{}"), false},
      {body(R"({"newDatabaseKey":null})"), false},
      {body(R"({"newDatabaseKey":1})"), false},
      {body(R"(["0A1B"])"), false},
  });
}

TEST(BulkDecoding, ListsOfValidRecords) {
  // Lists that are not given are empty, so a body with only unknown members is a valid request to
  // do nothing.
  const Bulk empty = accepted<Bulk>(body(R"({"other":1})")).payload;
  EXPECT_TRUE(empty.create_items.empty() && empty.update_items.empty() &&
              empty.delete_items.empty() && empty.create_edges.empty());

  const Bulk bulk =
      accepted<Bulk>(
          body(
              R"({"createItems":[{"type":"A","p":1},{"type":"B"}],"updateItems":[{"id":"u","q":2}],
          "deleteItems":["d1","d2"],"createEdges":[{"_source":"s","_target":"t","_name":"n"}]})"))
          .payload;
  // ASSERT rather than EXPECT: it ends the test at once, since the lines below index into the list
  // and would read past its end if it were shorter.
  ASSERT_EQ(bulk.create_items.size(), 2u);
  EXPECT_EQ(bulk.create_items[1]._type, "B");
  EXPECT_EQ(Json(bulk.create_items[0].fields), Json::parse(R"({"p":1})"));
  ASSERT_EQ(bulk.update_items.size(), 1u);
  EXPECT_EQ(bulk.update_items[0].id, "u");
  EXPECT_EQ(bulk.delete_items, (std::vector<std::string>{"d1", "d2"}));
  ASSERT_EQ(bulk.create_edges.size(), 1u);
  EXPECT_EQ(bulk.create_edges[0]._target, "t");

  // The outer brackets are the request in its sequence form and the inner ones its first list,
  // createItems. Trailing lists may be left out here, whereas the sequence forms of the edge
  // requests need their full length.
  EXPECT_EQ(accepted<Bulk>(body(R"([[{"type":"A"}]])")).payload.create_items.size(), 1u);
  // The lists come in the order create items, update items, delete items, create edges, and there
  // may be none to four of them. One bad record refuses the whole request, so no part of it is
  // decoded without the rest.
  check_cases<Bulk>({
      {body("[]"), true},
      {body(R"([[],[],[],[]])"), true},
      {body(R"([[],[],[],[],[]])"), false},
      {body(R"({"createItems":null})"), false},
      {body(R"({"deleteItems":"d1"})"), false},
      {body(R"({"createItems":[{"type":"A"},{"deleted":false}]})"), false},
      {body(R"({"updateItems":[{"id":null}]})"), false},
      {body(R"({"deleteItems":["d1",2]})"), false},
      {body(R"({"createEdges":[{"_source":"s"}]})"), false},
      {body(R"({"createItems":[{"type":"A","x":1,"x":1}]})"), false},
      {body(R"({"deleteItems":[],"deleteItems":[]})"), false},
  });
  EXPECT_THAT(
      refusal([] {
        return decode_envelope<Bulk>(body(R"({"createItems":[{"type":"A"},{"deleted":false}]})"));
      }),
      HasSubstr("missing field `type` (in element 1) (in field `createItems`)"));
}

// deleteEdges reads from the object form only: the sequence keeps its four lists.
TEST(BulkDecoding, DeleteEdgesOfTheObjectFormOnly) {
  // An element is decoded like the payload of a single edge deletion, so both of its forms may be
  // mixed in one list.
  const Bulk bulk = accepted<Bulk>(body(R"({"deleteEdges":[{"id":"e"},
                                           {"_source":"s","_target":"t","_name":"n"}]})"))
                        .payload;
  ASSERT_EQ(bulk.delete_edges.size(), 2u);
  EXPECT_EQ(bulk.delete_edges[0].id, "e");
  EXPECT_EQ(bulk.delete_edges[1]._name, "n");
  check_cases<Bulk>({
      {body(R"({"deleteEdges":null})"), false},
      {body(R"({"deleteEdges":[{"id":1}]})"), false},
      {body(R"({"deleteEdges":["e"]})"), false},
  });
  // The fifth list is refused for its position although it is empty; it is not taken as
  // deleteEdges.
  EXPECT_THAT(refusal([] { return decode_envelope<Bulk>(body(R"([[],[],[],[],[]])")); }),
              HasSubstr("invalid length 5, expected struct Bulk with 4 elements"));
}

TEST(DebugRendering, SearchAndCreateItem) {
  // Fixes the exact text, spaces included. Optional values print as Some(...) or None, while the
  // sort order and the limit print bare because they have defaults.
  EXPECT_EQ(accepted<Search>(body(R"({"id":"x","deleted":true})")).payload.debug_string(),
            R"(Search { id: Some("x"), _type: None, date_server_modified_gte: None, )"
            R"(date_server_modified_lt: None, deleted: Some(true), sort_order: Asc, )"
            R"(limit: 18446744073709551615, other_properties: {} })");
  EXPECT_EQ(
      accepted<Search>(
          body(R"({"type":"q\"b\\c\n\u0001é","dateServerModified>=":-3,"_sortOrder":"Desc",
                   "_limit":10,"z":[1,-2,1.5,"s",null,{"k":true}],"a":{}})"))
          .payload.debug_string(),
      R"(Search { id: None, _type: Some("q\"b\\c\n\u{1}é"), date_server_modified_gte: Some(-3), )"
      R"(date_server_modified_lt: None, deleted: None, sort_order: Desc, limit: 10, )"
      R"(other_properties: {"a": Object {}, "z": Array [Number(1), Number(-2), Number(1.5), )"
      R"(String("s"), Null, Object {"k": Bool(true)}]} })");

  // An unset rowid or date is shown as None, but the expected text has no entry at all for the
  // edge members, which this item does not set.
  EXPECT_EQ(debug_string(accepted<CreateItem>(
                             body(R"({"type":"Person","id":"p1","dateModified":5,"name":"A"})"))
                             .payload),
            R"(CreateItem { rowid: None, id: Some("p1"), _type: "Person", date_created: None, )"
            R"(date_modified: Some(5), deleted: false, fields: {"name": String("A")} })");
  EXPECT_EQ(to_string(SortOrder::Asc), "Asc");
  EXPECT_EQ(to_string(SortOrder::Desc), "Desc");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Released secret storage stays mapped in its pool, so the test can look at it afterwards.
TEST(Credentials, DroppedCredentialLeavesItsKeyStorageZero) {
  AuthKey auth = ClientAuth{SecretBuffer::copy_of(std::string(64, 'A'))};
  // Refers into the variant, so it is valid only until the assignment below replaces the
  // alternative it points to.
  const SecretBuffer& key = std::get<ClientAuth>(auth).database_key;
  const char* storage = key.data();
  // The address and the capacity have to be read now; after the assignment the key can no longer
  // be asked for them.
  const std::size_t capacity = key.capacity();
  // Assigning the other alternative destroys the ClientAuth and with it the key buffer, which is
  // the release under test.
  auth = PluginAuth{};
  // Checks the whole capacity, not just the 64 characters that were written. The length is passed
  // explicitly because a zero byte would otherwise end the string at once.
  EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0'));
}

}  // namespace
}  // namespace quarn
