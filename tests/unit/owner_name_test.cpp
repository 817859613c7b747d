#include "owner_name.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarn
