// JSON: the one reader of JSON text in Quarn, and what every reader and writer of JSON values
// shares.
//
// Every text is read by the same rules, a request body as the legacy schema file: one JSON value
// with nothing but blanks around it; no comments; no byte-order mark in front (the parser would
// skip one); no number too large for a double; at most kMaxNesting levels of arrays and objects.
// The last because copying, comparing, writing and destroying a tree recurse once per level: a
// body of a few MiB of brackets would otherwise overflow the stack of whichever thread touches
// the value later. A key given twice in one object, at any depth, is refused where it is met by
// the plain tree, which cannot hold it twice; the positioned tree keeps every member in file
// order, so that its reader refuses a repeated field where it meets it and passes over the
// repeats of keys it does not read.
//
// A failure to decode is a result, a DecodeError, never an exception: a refused request body is
// a common request (a probe, a client bug) and must cost about what a served one does. The plain
// tree's refusals never quote the text, which may hold a credential; they say where the parser
// stood as "line <l>, column <c>". The positioned tree reads texts that hold no secret: its
// refusals, and its readers', end in " at line <l> column <c>" (position_suffix), and a syntax
// error is the parser's own account, which quotes what it read.
//
// Thread-safety: pure functions over values.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn {

using Json = nlohmann::json;
using JsonObject = Json::object_t;

// Why a text, or a value read from one, does not decode as what was asked for: the one way a
// decoding failure travels, from the parser through every record reader to the caller that
// turns it into an answer or a message.
struct DecodeError {
  std::string reason;

  // The reason up to its first NUL byte (a quoted text may hold one): how the messages of the
  // readers outside request decoding show it, as they have since it travelled as a C string.
  std::string_view c_str_reason() const { return reason.c_str(); }
};

// A decoded value, or the reason it was refused. (The standard library's expected type would
// do, but not every compiler the tree is built with has it yet.)
template <class T>
class Decoded {
 public:
  Decoded(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Decoded(DecodeError why) : state_(std::in_place_index<1>, std::move(why)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // The value; throws std::bad_variant_access when the value was refused.
  T& value() { return std::get<0>(state_); }
  DecodeError& error() { return std::get<1>(state_); }
  const DecodeError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, DecodeError> state_;
};

// A JSON value already written as compact text, for answers too large to hold as a Json tree
// first. `writable` is false when a part of it could not be written (a text that is not UTF-8).
struct JsonText {
  std::string text;
  bool writable = true;

  // Appends the compact text of `value`; one that cannot be written leaves the text unwritable.
  void append(const Json& value);
};

namespace json {

constexpr std::size_t kMaxNesting = 128;

// Parses one JSON text into a plain tree.
Decoded<Json> parse_strict(std::string_view text);

// A value of the positioned tree: where it ends, and for a container its contents in file order.
struct PositionedMember;
struct PositionedValue {
  // A null, boolean, number or string as it was read; an empty array or object for a container,
  // whose contents are in `elements` or `members`.
  Json value;
  std::vector<PositionedValue> elements;
  std::vector<PositionedMember> members;  // every key as often as it was given
  std::size_t end = 0;  // the count of bytes up to and including the value's last one
};

struct PositionedMember {
  std::string key;
  std::size_t key_end = 0;
  PositionedValue value;
};

// Parses one JSON text into a positioned tree, so that a reader of it can say where what it
// refuses stands.
Decoded<PositionedValue> parse_positioned(std::string_view text);

// " at line <l> column <c>" for the byte count `end`: the line and the column of the last byte
// read, counted from 1, as the refusals of the positioned tree and its readers end.
std::string position_suffix(std::string_view text, std::size_t end);

// The kind of a JSON value as refusals name it: "null", "boolean", "integer", "floating point",
// "string", "sequence" or "map".
std::string_view kind_name(const Json& value);

// The refusal of a value of another kind than `expected`, for texts that hold no secret: it
// names the value too, e.g. "invalid type: integer `5`, expected a string" (a text cut as
// debug_text::shown_value cuts a value).
DecodeError wrong_kind(const Json& value, std::string_view expected);

// A value as a failure message shows it: its compact JSON text (text that is not UTF-8 replaced,
// not refused), cut as debug_text::shown_value cuts a value.
std::string shown_text(const Json& value);

// An integer that fits a signed 64-bit integer (the parser keeps non-negative integers unsigned).
bool is_signed_64(const Json& value);

}  // namespace json

}  // namespace quarn
