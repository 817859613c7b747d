/*
 * Checks the strict JSON reader's two entry points, one building a plain tree and one a positioned
 * tree. A table feeds the same text to both and compares exact refusal wording, so changing a
 * message in the parser means changing it here. A second test walks a positioned tree and pins the
 * byte offsets it records.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::json {
namespace {

std::string nested(std::size_t levels) {
  // Parentheses pick the count-and-character constructor; braces would build a two-character
  // string. Two levels give "[[]]", zero gives an empty string.
  return std::string(levels, '[') + std::string(levels, ']');
}

// Folds a result into an optional so that acceptance, as nullopt, and a refusal's wording compare
// in one EXPECT_EQ for either tree type.
template <class T>
std::optional<std::string> refusal(const Decoded<T>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error().reason;
}

// One set of rules for both trees, each wording its refusals as its readers need: the plain
// tree's never quote the text, the positioned tree's are the parser's own or end in the place.
TEST(StrictReading, RulesOfBothTrees) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> plain;       // nothing: accepted
    std::optional<std::string> positioned;  // nothing: accepted
  };
  const std::string bom = "expected value at line 1 column 1: a byte-order mark is not JSON";
  // Columns count from 1 and name the last character read: the 129th bracket, the closing quote of
  // the second "key" at 19, the final 9 of 1e999 at 6.
  const Case cases[] = {
      {"blanks around one value", " \t\r\n[1, {\"a\": null}] \n", std::nullopt, std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[]", bom, bom},
      {"nesting at the limit", nested(kMaxNesting), std::nullopt, std::nullopt},
      {"nesting past the limit", nested(kMaxNesting + 1),
       "recursion limit exceeded at line 1, column 129: more than 128 levels of nesting",
       "recursion limit exceeded at line 1 column 129"},
      {"a key twice, deeper down", R"({"a":{"key":1,"key":2}})",
       "duplicate field at line 1, column 19", std::nullopt},
      {"bytes after the value, on the next line", "[]\n  x",
       "parse error at line 2, column 3: syntax error while parsing value - invalid literal; "
       "expected end of input",
       "parse error at line 2, column 3: syntax error while parsing value - invalid literal; "
       "last read: '[]<U+000A>  x'; expected end of input"},
      {"a comment", "/* c */ []",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: '/'"},
      {"a number too large for a double", "[1e999]",
       "number out of range at line 1, column 6: expected a number that fits a double",
       "number overflow parsing '1e999'"},
      {"nothing", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(parse_strict(c.text)), c.plain) << c.what;
    EXPECT_EQ(refusal(parse_positioned(c.text)), c.positioned) << c.what;
  }
}

TEST(StrictReading, PositionedTreeKeepsEveryMemberInFileOrderWithItsEnd) {
  const std::string text = "{\"b\": 10,\n \"a\": [true], \"b\": \"x\"}";
  const Decoded<PositionedValue> tree = parse_positioned(text);
  // Stops the test here on a refusal, since the lines below dereference the tree.
  ASSERT_TRUE(tree);
  // Three, not two: the repeated "b" stays as its own member.
  ASSERT_EQ(tree->members.size(), 3u);
  const PositionedMember& first = tree->members[0];
  EXPECT_EQ(first.key, "b");
  // Ends are zero-based offsets one past the last byte: the closing quote sits at 3, so the key
  // ends at 4.
  EXPECT_EQ(first.key_end, 4u);
  EXPECT_EQ(first.value.value, 10);
  EXPECT_EQ(first.value.end, 8u);  // the number ends before the comma the parser read past it
  EXPECT_EQ(tree->members[1].key, "a");
  EXPECT_EQ(tree->members[1].value.elements.at(0).end, 21u);
  EXPECT_EQ(tree->members[2].value.value, "x");
  EXPECT_EQ(tree->end, text.size());
  EXPECT_EQ(position_suffix(text, tree->members[1].key_end), " at line 2 column 4");
}

}  // namespace
}  // namespace quarn::json
