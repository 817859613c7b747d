#include "owner_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

TEST(OwnerName, IsTheOwnerTextWithItsAsciiLettersInLowerCase) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"abcd0123", "abcd0123"},
      {"ABCD0123", "abcd0123"},
      {"aBcD", "abcd"},
      {"NOT hex!", "not hex!"},
      // Never decoded: a percent escape and other bytes stay as they are.
      {"A%4F\xc3\x9c", "a%4f\xc3\x9c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_name(c.text), c.name) << c.text;
}

// What reaches a file name: only hexadecimal of even length from 2 to 128, in either case.
TEST(OwnerName, AnOwnerKeyIsHexadecimalOfEvenLengthUpTo128) {
  const struct {
    std::string text;
    bool key;
  } cases[] = {
      {"ab", true},
      {"0A1b", true},
      {std::string(128, 'f'), true},
      {std::string(130, 'f'), false},
      {"", false},
      {"a", false},
      {"abc", false},
      {"..", false},
      {"-rf", false},
      {"**", false},
      {"con", false},
      {"0g", false},
      {"a%41", false},
      {"ab/cd", false},
      {"\xc3\x9c", false},
      {std::string("a\0", 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_owner_key(c.text), c.key) << c.text;
}

}  // namespace
}  // namespace quarn
