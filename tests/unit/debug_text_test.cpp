#include "debug_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::debug_text {
namespace {

TEST(ShownValue, KeepsSixtyFourCharactersAndMarksTheCut) {
  const std::string ascii(64, 'a');
  // U+00E9 is two bytes, U+20AC three, U+1F600 four: 64 of each are kept whole.
  const std::string two_byte = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "\xc3\xa9";
    return text;
  }();
  const std::string four_byte = [] {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "\xf0\x9f\x98\x80";
    return text;
  }();
  const struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {ascii, ascii},
      {ascii + "b", ascii + "\u2026"},
      {ascii + std::string(5'000'000, 'b'), ascii + "\u2026"},
      {two_byte, two_byte},
      {two_byte + "x", two_byte + "\u2026"},
      {four_byte + "\xe2\x82\xac", four_byte + "\u2026"},
      // Bytes that begin no character count one each, so no text escapes the cut.
      {std::string(65, '\x80'), std::string(64, '\x80') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown_value(c.value), c.shown) << c.value.substr(0, 80);
  }
}

}  // namespace
}  // namespace quarn::debug_text
