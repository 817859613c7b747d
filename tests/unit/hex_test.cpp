/*
 * Checks that bytes become lower-case hex digits, that digits of either case become the same bytes
 * again, and that refused text throws an Error of status 500 which names the fault.
 */
#include "hex.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace quarn {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex::encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex::decode("0001abcdefff"), bytes);
  EXPECT_EQ(hex::decode("0001ABCDEFFF"), bytes);
  EXPECT_EQ(hex::decode("0001AbCdEfFf"), bytes);
  EXPECT_EQ(hex::encode(nullptr, 0), "");
  EXPECT_TRUE(hex::decode("").empty());
}

TEST(Hex, RefusalsNameTheFault) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions count bytes from 0. In the last case the decoder stops at the single byte 0xC3, and
  // the message shows it as the character U+00C3, which takes two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"zz", "Error converting from hex, Invalid character 'z' at position 0"},
      {"0g", "Error converting from hex, Invalid character 'g' at position 1"},
      {"00aG", "Error converting from hex, Invalid character 'G' at position 3"},
      {"ab cd", "Error converting from hex, Odd number of digits"},  // length is judged first
      {"abc", "Error converting from hex, Odd number of digits"},
      {"ab-d", "Error converting from hex, Invalid character '-' at position 2"},
      {"ab\xc3\xa9", "Error converting from hex, Invalid character '\xc3\x83' at position 2"},
  };
  for (const Case& c : cases) {
    try {
      hex::decode(c.text);
      // Reached only when decode returned; the remaining texts are still tried.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& error) {
      EXPECT_EQ(error.status, 500) << c.text;
      EXPECT_EQ(error.msg, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace quarn
