/*
 * Pins down how errors become status codes and text: the one-line form built from status, phrase
 * and message, the named constructors that put a prefix before a detail, and the wrapper that adds
 * context to a failure. The expected strings are written out in full, so a change of wording fails
 * here.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Error, TextFormNamesStatusAndReason) {
  EXPECT_EQ(Error(ErrorCode::owner_not_admitted, "Unexpected owner").text(),
            "Error 403 Forbidden, Unexpected owner");
  EXPECT_EQ(Error(ErrorCode::internal_error, "x").text(), "Error 500 Internal Server Error, x");
  EXPECT_EQ(Error(ErrorCode::item_not_found, "Item with id 1 not found").text(),
            "Error 404 Not Found, Item with id 1 not found");
  EXPECT_EQ(reason_phrase(409), "Conflict");
  EXPECT_EQ(reason_phrase(207), "Multi-Status");
  EXPECT_EQ(reason_phrase(305), "Use Proxy");
  // A status without a known phrase gives an empty string, not an error.
  EXPECT_EQ(reason_phrase(599), "");
}

TEST(Error, ConversionsKeepTheirPrefixes) {
  struct Case {
    Error error;
    std::uint16_t code;
    std::string msg;
  };
  // The separators differ by kind: a colon after the storage prefix, a comma for migration, hex
  // and cipher, a bare space for JSON.
  const std::vector<Case> cases = {
      {Error::storage("disk I/O error"), 500, "Database access error: disk I/O error"},
      {Error::storage("no such table: x", "SELECT 1"), 500,
       "Database access error: no such table: x, SELECT 1"},
      {Error::migration("V2 failed"), 500, "Database migration error, V2 failed"},
      {Error::hex("Odd number of digits"), 500, "Error converting from hex, Odd number of digits"},
      {Error::cipher("aead::Error"), 500, "Error in symmetric encryption cypher, aead::Error"},
      {Error::json("bad"), 400, "JSON formatting error bad"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.status, c.code) << c.msg;
    EXPECT_EQ(c.error.msg, c.msg);
    EXPECT_STREQ(c.error.what(), c.msg.c_str());
  }
}

TEST(Error, ContextIsAppendedToFailuresAndResultsPassThrough) {
  EXPECT_EQ(context_str("unused", [] { return 7; }), 7);
  try {
    context_str("inserting item abc", []() -> int { throw Error::storage("constraint failed"); });
    // Reached if the exception was swallowed; without this line the test would then pass
    // unchecked.
    ADD_FAILURE() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.msg, "Database access error: constraint failed, inserting item abc");
  }
}

}  // namespace
}  // namespace quarn
