/*
 * Feeds schema file texts to check_schema_file and compares the answer: nothing for a file that
 * passes, the full reason for one that doesn't. A table of cases covers accepted forms, parse
 * errors with their line and column, the rules for names, and properties whose types conflict. Two
 * further tests look at the records that read_schema_file returns, first from equivalent map and
 * array texts, then from the schema at QUARN_DEFAULT_SCHEMA. The tests share no state, so one can
 * be changed without the others.
 */
#include "legacy_schema/legacy_schema.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quarn::legacy_schema {
namespace {

// One type with one property, written as `dbtype` says.
std::string note_with(const std::string& property, const std::string& dbtype) {
  // The property name is set between quotes here, but dbtype goes in as raw JSON, so a caller
  // passes its own quotes or a whole object. Expected columns count through this text: with the
  // property title, dbtype starts at column 72, so "text" with its quotes ends at column 77. One
  // more blank here would shift them.
  return R"({"types": [{"name": "Note", "properties": [{"name": ")" + property +
         R"(", "dbtype": )" + dbtype + R"(, "indexed": true}]}]})";
}

// Quoted in the expected reasons, not matched here. One leading letter, up to 30 characters
// between and a closing letter or digit allow names of 2 to 32 characters, and an underscore can't
// come last.
constexpr const char* kNamePattern = "^[a-zA-Z][_a-zA-Z0-9]{0,30}[a-zA-Z0-9]$";

// After the passing files, the cases follow the order of the checks: parsing, names, then
// conflicting types. A file with a bad property in its first type and a bad name on its second
// gets the reason for the name, so type names are checked through the whole file before
// properties.
TEST(SchemaFileCheck, OutcomesInCheckOrder) {
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> reason;  // nothing: the file passes
  };
  // Color and color are one property once lowercased, yet ask for Text and Integer. The expected
  // reason quotes the second spelling, the one at which the conflict shows.
  const std::string color_text_then_integer =
      R"({"types": [{"name": "Note", "properties": [{"name": "Color", "dbtype": "Text", "indexed": true}]},
                    {"name": "Tag", "properties": [{"name": "color", "dbtype": "Integer", "indexed": false}]}]})";
  // A parse error gives the column of the character at which reading stopped. In the text with
  // types twice, the second key closes at column 21. In the nesting case ten characters precede
  // the brackets, so column 138 is the 128th opening one.
  const Case cases[] = {
      {"no types", R"({"types": []})", std::nullopt},
      {"other keys ignored, twice included",
       R"({"version": 2, "types": [], "notes": {"a": [1, {"b": null}]}, "version": 3})",
       std::nullopt},
      {"one-key object dbtype", note_with("title", R"({"DateTime": null})"), std::nullopt},
      {"array forms of all three records", R"([[["Note", [["title", "Text", false]]]]])",
       std::nullopt},
      {"same name and type in two types, any case",
       R"({"types": [{"name": "Note", "properties": [{"name": "Color", "dbtype": "Text", "indexed": true}]},
                     {"name": "Note", "properties": [{"name": "color", "dbtype": "Text", "indexed": false},
                                                     {"name": "color", "dbtype": "Text", "indexed": true}]}]})",
       std::nullopt},

      {"not JSON", R"({"types": [})",
       "Failed to parse schema file, parse error at line 1, column 12: syntax error while parsing "
       "value - unexpected '}'; expected '[', '{', or a literal"},
      {"byte-order mark", "\xEF\xBB\xBF{\"types\": []}",
       "Failed to parse schema file, expected value at line 1 column 1: a byte-order mark is not "
       "JSON"},
      {"top level not a record", "5",
       "Failed to parse schema file, invalid type: integer `5`, expected struct DatabaseSchema at "
       "line 1 column 1"},
      {"types not a list", R"({"types": 5})",
       "Failed to parse schema file, invalid type: integer `5`, expected a sequence at line 1 "
       "column 11"},
      {"missing types", "{\n}",
       "Failed to parse schema file, missing field `types` at line 2 column 1"},
      {"types twice", R"({"types": [], "types": []})",
       "Failed to parse schema file, duplicate field `types` at line 1 column 21"},
      {"record array too short", R"({"types": [["Note"]]})",
       "Failed to parse schema file, invalid length 1, expected struct DatabaseType with 2 "
       "elements at line 1 column 19"},
      {"missing indexed, on the third line",
       "{\"types\": [\n  {\"name\": \"Note\",\n   \"properties\": [{\"name\": \"title\", "
       "\"dbtype\": "
       "\"Text\"}]}\n]}",
       "Failed to parse schema file, missing field `indexed` at line 3 column 53"},
      {"dbtype in lower case", note_with("title", R"("text")"),
       "Failed to parse schema file, unknown variant `text`, expected one of `Text`, `Integer`, "
       "`Real`, `Bool`, `DateTime` at line 1 column 77"},
      {"dbtype object with a value", note_with("title", R"({"Text": 1})"),
       "Failed to parse schema file, invalid type: integer `1`, expected unit variant at line 1 "
       "column 81"},
      {"indexed not a boolean",
       R"({"types": [{"name": "Note", "properties": [["title", "Text", "yes"]]}]})",
       "Failed to parse schema file, invalid type: string \"yes\", expected a boolean at line 1 "
       "column 66"},
      {"nesting too deep in an ignored key",
       R"({"extra": )" + std::string(200, '[') + std::string(200, ']') + R"(, "types": []})",
       "Failed to parse schema file, recursion limit exceeded at line 1 column 138"},

      {"type name beginning with a digit", R"({"types": [{"name": "1Note", "properties": []}]})",
       std::string("Schema type 1Note is invalid, Error 400 Bad Request, Property name 1Note does "
                   "not satisfy the format ") +
           kNamePattern},
      {"reserved property name", note_with("type", R"("Text")"),
       "Schema property type for type Note is invalid, Error 400 Bad Request, Blocklisted item "
       "property type"},
      {"later bad type name before an earlier bad property",
       R"({"types": [{"name": "Note", "properties": [{"name": "type", "dbtype": "Text", "indexed": true}]},
                     {"name": "1Later", "properties": []}]})",
       std::string("Schema type 1Later is invalid, Error 400 Bad Request, Property name 1Later "
                   "does not satisfy the format ") +
           kNamePattern},
      {"one name, two types, across types", color_text_then_integer,
       "Schema property color (lowercase color) is defined differently for different types"},
      {"one name, two types, in one type",
       R"({"types": [{"name": "Note", "properties": [{"name": "Size", "dbtype": "Integer", "indexed": true},
                                                     {"name": "size", "dbtype": {"Real": null}, "indexed": true}]}]})",
       "Schema property size (lowercase size) is defined differently for different types"},
      {"control characters in a name stay on one line",
       R"({"types": [{"name": "No\nte\u001b", "properties": []}]})",
       "Schema type No\\nte\\u{1b} is invalid, Error 400 Bad Request, Property name No\\nte\\u{1b} "
       "does not satisfy the format " +
           std::string(kNamePattern)},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one mismatch doesn't hide the cases after it.
    EXPECT_EQ(check_schema_file(c.file), c.reason) << c.what;
  }
}

TEST(SchemaFileCheck, MapAndArrayFormsReadAsTheSameRecords) {
  const DatabaseSchema from_map = *read_schema_file(
      R"({"types": [{"properties": [{"indexed": true, "dbtype": {"Bool": null}, "name": "done"},
                                    {"name": "at", "dbtype": "DateTime", "indexed": false}],
                     "name": "Task"}]})");
  // Array forms go by position: the outer bracket is the schema with its one field, the next is
  // the list of types, the third is a type as name, then properties. A property is name, dbtype,
  // indexed, while the map text above gives its keys in other orders.
  const DatabaseSchema from_array =
      *read_schema_file(R"([[["Task", [["done", "Bool", true], ["at", "DateTime", false]]]]])");
  for (const DatabaseSchema* schema : {&from_map, &from_array}) {
    // The sizes are asserted because the elements indexed next must exist.
    ASSERT_EQ(schema->types.size(), 1u);
    const DatabaseType& type = schema->types[0];
    EXPECT_EQ(type.name, "Task");
    ASSERT_EQ(type.properties.size(), 2u);
    EXPECT_EQ(type.properties[0].name, "done");
    EXPECT_EQ(type.properties[0].dbtype, SchemaPropertyType::Bool);
    EXPECT_TRUE(type.properties[0].indexed);
    EXPECT_EQ(type.properties[1].name, "at");
    EXPECT_EQ(type.properties[1].dbtype, SchemaPropertyType::DateTime);
    EXPECT_FALSE(type.properties[1].indexed);
  }
}

TEST(SchemaFileCheck, ShippedDefaultSchemaPasses) {
  // Binary mode leaves line ends as they are on disk, so the check sees the file's exact bytes.
  std::ifstream file(QUARN_DEFAULT_SCHEMA, std::ios::binary);
  ASSERT_TRUE(file) << QUARN_DEFAULT_SCHEMA;
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_EQ(check_schema_file(content.str()), std::nullopt);
  // A file with an empty types list passes the check as well, so the count shows that real content
  // was read.
  EXPECT_GE(read_schema_file(content.str())->types.size(), 10u);
}

}  // namespace
}  // namespace quarn::legacy_schema
