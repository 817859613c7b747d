/*
 * Checks which property names, item ids and type spellings are accepted, and the exact status and
 * text of each refusal. The two validators report by throwing, so failure_of turns their outcome
 * into an optional error and one table can hold good and bad inputs side by side. Type text from
 * the database is refused by a throw as well, while the request form returns its error as a value.
 * The tests share no state.
 */
#include "property_types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "error.hpp"

namespace quarn::property_types {
namespace {

// Empty means that the check accepted the text. Only Error is caught; an exception of another type
// passes through and fails the test.
std::optional<Error> failure_of(void (*check)(std::string_view), const std::string& text) {
  try {
    check(text);
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

TEST(PropertyName, PatternAcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool valid;
  };
  // One letter first, up to 30 characters between and a letter or digit last make 2 to 32
  // characters, hence the rows of 32 and 33. The row ending in a newline matters because some
  // regex engines let $ match before a final one.
  const Case cases[] = {
      {"a", false},
      {"ab", true},
      {"a_b", true},
      {"a1", true},
      {"_ab", false},
      {"ab_", false},
      {"1ab", false},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"ab\n", false},
      {"a-b", false},
      {"a b", false},
      {"", false},
      {"na\xc3\xa9me", false},
  };
  for (const auto& c : cases) {
    auto error = failure_of(validate_property_name, c.name);
    EXPECT_EQ(!error, c.valid) << c.name;
    if (error) {
      EXPECT_EQ(error->status, 400);
      EXPECT_EQ(error->msg,
                "Property name " + c.name +
                    " does not satisfy the format ^[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]$");
    }
  }
}

TEST(PropertyName, ReservedNamesRefusedInAnyCaseNamingTheNameAsSent) {
  // These names all fit the pattern, so their refusal can come only from the reserved list.
  for (const std::string name : {"Select", "select", "Id", "DATEMODIFIED", "source", "target",
                                 "rowid", "ROWID", "DateCreated", "current_timestamp", "without"}) {
    auto error = failure_of(validate_property_name, name);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->status, 400);
    EXPECT_EQ(error->msg, "Blocklisted item property " + name);
  }
  // Names that contain a reserved word, such as selected and ids, pass: the whole name is
  // compared.
  for (const std::string name : {"name", "selected", "ids", "age"}) {
    EXPECT_FALSE(failure_of(validate_property_name, name)) << name;
  }
}

TEST(ItemId, PatternAcceptsAndRefuses) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The lengths 5, 36 and 37 test the bounds of 6 to 36. The row with the newline has 7
  // characters, so its length cannot be what refuses it. Unlike a property name, an id may begin
  // with a digit.
  const Case cases[] = {
      {"abcde", false},
      {"ab-_12Cd", true},
      {"abc.def", false},
      {std::string(36, 'x'), true},
      {std::string(37, 'x'), false},
      {"abcdef\n", false},
      {"0123456789abcdef0123456789abcdef", true},
  };
  for (const auto& c : cases) {
    auto error = failure_of(validate_create_item_id, c.id);
    EXPECT_EQ(!error, c.valid) << c.id;
    if (error) {
      EXPECT_EQ(error->status, 400);
      EXPECT_EQ(error->msg, "Item id '" + c.id +
                                "' does not satisfy the format ^[a-zA-Z0-9_-]{6,36}$ (use 32 "
                                "random hex characters if in doubt on item id creation)");
    }
  }
}

TEST(SchemaPropertyType, DatabaseTextInAnyCase) {
  EXPECT_EQ(from_database_text("text"), SchemaPropertyType::Text);
  EXPECT_EQ(from_database_text("INTEGER"), SchemaPropertyType::Integer);
  EXPECT_EQ(from_database_text("Real"), SchemaPropertyType::Real);
  EXPECT_EQ(from_database_text("bOOl"), SchemaPropertyType::Bool);
  EXPECT_EQ(from_database_text("DateTime"), SchemaPropertyType::DateTime);
  EXPECT_EQ(from_database_text("DATETIME"), SchemaPropertyType::DateTime);
  try {
    from_database_text("Date");
    // Reached only if nothing was thrown; FAIL then records the failure and leaves the test.
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    // The message shows the text in lower case, date for Date, unlike the validators' messages,
    // which keep the spelling they were sent.
    EXPECT_EQ(error.msg, "Failed to parse date into quarn::schema::SchemaPropertyType");
  }
}

TEST(SchemaPropertyType, RequestFormIsExact) {
  using nlohmann::json;
  EXPECT_EQ(*from_request_json("DateTime"), SchemaPropertyType::DateTime);
  // An object with the variant's name as its single key and null as its value is accepted as well
  // as the plain string.
  EXPECT_EQ(*from_request_json(json{{"Bool", nullptr}}), SchemaPropertyType::Bool);
  struct Refused {
    json value;
    std::string text;
  };
  const Refused refused[] = {
      {"text",
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, `DateTime`"},
      {5, "invalid type: integer `5`, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
      {json::array({"Text"}), "invalid type: sequence, expected string or map"},
      {json{{"Text", 1}}, "invalid type: integer `1`, expected unit variant"},
      {json{{"Text", nullptr}, {"Real", nullptr}},
       "invalid value: map, expected map with a single key"},
  };
  for (const auto& r : refused) {
    const auto type = from_request_json(r.value);
    // error() may be read only when there is no value, so a wrongly accepted row is reported here
    // and the loop goes on.
    if (type) {
      ADD_FAILURE() << r.value.dump();
    } else {
      EXPECT_EQ(type.error().reason, r.text);
    }
  }
  EXPECT_EQ(to_string(SchemaPropertyType::DateTime), "DateTime");
}

}  // namespace
}  // namespace quarn::property_types
