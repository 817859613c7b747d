// A JSON document read into a tree that remembers where each value ends, so that a refusal of a
// record can name the line and column of what it refuses. Objects keep their members in file
// order, a key given twice included: whether that is allowed is the record's business.
//
// Thread-safety: pure functions; a tree is a plain value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::legacy_schema {

struct PositionedMember;

struct PositionedValue {
  // A null, boolean, number or string as it was read; an empty array or object for a container,
  // whose contents are in `elements` or `members`.
  nlohmann::json value;
  std::vector<PositionedValue> elements;
  std::vector<PositionedMember> members;
  std::size_t end = 0;  // the count of bytes up to and including the value's last one
};

struct PositionedMember {
  std::string key;
  std::size_t key_end = 0;
  PositionedValue value;
};

// Parses one JSON text: no comments, nothing but blanks after the value, no byte-order mark, at
// most 128 levels of nesting. Throws FileReadError (legacy_schema.hpp).
PositionedValue parse_positioned(std::string_view text);

// " at line <l> column <c>" for the byte count `end`: the line and the column of the last byte
// read, counted from 1, as the reader's refusals end.
std::string position_suffix(std::string_view text, std::size_t end);

}  // namespace quarn::legacy_schema
