/*
 * Pins the text form of a change cursor and the order of cursors. Each position is encoded and
 * decoded against a fixed text, near misses of one good text must all fail to decode, and
 * comparisons settle on the first number before the second.
 */
#include "change_cursor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quarn {
namespace {

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

TEST(ChangeCursor, EncodesAndDecodesEveryPosition) {
  // The text is "1." and two 16-digit lowercase hex numbers in two's complement: 42 ends in 2a, -1
  // is all f, and the beginning, the lowest value twice, gives 8 and fifteen zeros for each.
  const std::vector<std::pair<ChangeCursor, std::string>> cases = {
      {{1700000000000, 42}, "1.0000018bcfe56800000000000000002a"},
      {{0, 0}, "1.00000000000000000000000000000000"},
      {{-1, 1}, "1.ffffffffffffffff0000000000000001"},
      {{kMax, kMax}, "1.7fffffffffffffff7fffffffffffffff"},
      {ChangeCursor::beginning(), "1.80000000000000008000000000000000"},
  };
  for (const auto& [cursor, text] : cases) {
    EXPECT_EQ(encode_cursor(cursor), text);
    EXPECT_EQ(decode_cursor(text), cursor) << text;
  }
}

// Only the texts the encoder writes decode: anything else might name another position.
TEST(ChangeCursor, RefusesEveryOtherText) {
  const std::string good = "1.0000018bcfe56800000000000000002a";
  ASSERT_TRUE(decode_cursor(good));
  // Index 0 is the form, 1 the dot, 2 to 17 the first number and 18 to 33 the second. An x at 3
  // therefore makes a "0x" prefix.
  const auto changed = [&](std::size_t at, char c) {
    std::string text = good;
    text[at] = c;
    return text;
  };
  const std::vector<std::string> refused = {
      "",
      "1.",
      good.substr(2),                   // no form
      good.substr(0, good.size() - 1),  // a digit short
      good + "0",                       // a digit over
      good + "\n",
      " " + good,
      changed(0, '2'),  // another form
      changed(1, ':'),
      "1.0000018BCFE56800000000000000002A",  // upper case
      changed(33, 'A'),
      changed(2, '+'),
      changed(18, '-'),
      changed(10, 'g'),
      changed(3, 'x'),
      changed(18, ' '),
      changed(18, '\0'),
      changed(5, '\xc3'),
  };
  for (const auto& text : refused) EXPECT_FALSE(decode_cursor(text)) << text;
}

TEST(ChangeCursor, OrdersAsAPairDateFirst) {
  EXPECT_LT(ChangeCursor::beginning(), (ChangeCursor{kMin, kMin + 1}));
  EXPECT_LT((ChangeCursor{5, 9}), (ChangeCursor{6, 1}));
  EXPECT_LT((ChangeCursor{5, 1}), (ChangeCursor{5, 2}));
}

}  // namespace
}  // namespace quarn
